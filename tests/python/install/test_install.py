"""The package installed as users install it, outside the build tree: by
`cmake --install` under a prefix, and by pip from a source tree, offline,
with Debian's packages. Each installed package must import with no
environment variable and load the library it was installed with."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import qeltble_testing

BUILD = os.environ.get("QELTBLE_BUILD_DIR")

# Imports the binding and reports where its module and library are.
REPORT = textwrap.dedent("""
    import os
    from qelt_ble.lib import qelt_ble_wrapper as w
    print(w.__file__)
    print(w.LIBPATH)
    print(w.QeltBLEWrapper.get_api_version())
""")


@pytest.fixture(scope="module")
def build_dir():
    if not BUILD:
        pytest.skip("QELTBLE_BUILD_DIR does not name the build")
    return BUILD


def _report(python, env):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "QELTBLE_LIBRARY")}
    environment.update(env)
    result = subprocess.run([python, "-c", REPORT], env=environment, capture_output=True,
                            text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_cmake_install_places_the_package_where_the_interpreter_looks(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    packages = [path for path in prefix.glob("lib/python3*/*-packages") if path.is_dir()]
    assert len(packages) == 1
    site_dir = packages[0]
    # One of the folders the interpreter searches for this prefix.
    searched = subprocess.run(
        [sys.executable, "-c", f"import site; print(site.getsitepackages([{str(prefix)!r}]))"],
        capture_output=True, text=True, check=True).stdout
    assert repr(str(site_dir)) in searched
    assert not (site_dir / "qelt_ble" / "lib" / "qelt_ble_wrapper.py").exists()

    module, library, version = _report(sys.executable, {"PYTHONPATH": str(site_dir)})
    assert module.startswith(str(site_dir / "qelt_ble" / "lib" / "qelt_ble_wrapper."))
    libraries = list(prefix.glob("lib*/**/libqeltble.so.1"))
    assert [os.path.realpath(library)] == [os.path.realpath(path) for path in libraries]
    assert version == "1.24.2.0"

    # The installed tree can be moved as a whole.
    moved = tmp_path / "moved"
    shutil.move(str(prefix), str(moved))
    moved_site = moved / site_dir.relative_to(prefix)
    _, library, _ = _report(sys.executable, {"PYTHONPATH": str(moved_site)})
    assert library.startswith(str(moved) + os.sep)


def test_pip_installs_offline_with_debian_packages(build_dir, tmp_path):
    # A copy of what pip needs of the source tree, so the build writes
    # nothing into the checkout; the library of this build is carried.
    source = tmp_path / "source"
    source.mkdir()
    for name in ("setup.py", "pyproject.toml"):
        shutil.copy(os.path.join(qeltble_testing.SOURCE_ROOT, name), source)
    shutil.copytree(os.path.join(qeltble_testing.SOURCE_ROOT, "src", "python"),
                    source / "src" / "python",
                    ignore=shutil.ignore_patterns("__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    python = str(venv / "bin" / "python")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "--no-index",
         "--no-build-isolation", "--no-deps", str(source)],
        env=dict(os.environ,
                 QELTBLE_PREBUILT_LIBRARY=os.path.join(build_dir, "src", "libqeltble.so.1")),
        capture_output=True, text=True, timeout=600, check=False)
    assert result.returncode == 0, result.stdout + result.stderr

    module, library, version = _report(python, {})
    package = os.path.dirname(module)
    assert package.startswith(str(venv)) and library == os.path.join(package, "libqeltble.so.1")
    assert not os.path.exists(os.path.join(package, "qelt_ble_wrapper.py"))
    assert version == "1.24.2.0"
