"""examples/stream.py against the simulator: scan, open, information, one
line per second, and the plot when matplotlib is there."""

import importlib.util
import os
import subprocess
import sys

import pytest

import qeltble_testing

EXAMPLE = os.path.join(qeltble_testing.SOURCE_ROOT, "examples", "stream.py")


def run_example(*arguments):
    return subprocess.run([sys.executable, EXAMPLE, *arguments], capture_output=True, text=True,
                          timeout=120, check=False)


def test_scans_opens_and_streams(bluez):
    result = run_example("--seconds", "2", "--scan-seconds", "20")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "qeltble 1.24.2.0"
    assert lines[1].startswith("opening ")
    assert any("values per frame at" in line for line in lines)
    seconds = [line for line in lines if " frames/s, " in line]
    assert len(seconds) == 2 and seconds[0].startswith("   1 s: ")


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                    reason="matplotlib is not installed")
def test_plot(bluez, tmp_path):
    bluez.add_amplifier("EX-0001.00.01", generation="nus")
    picture = tmp_path / "stream.png"
    result = run_example("--serial", "EX-0001.00.01", "--seconds", "1", "--plot", str(picture))
    assert result.returncode == 0, result.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
