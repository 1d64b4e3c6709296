"""Command frames and the active layout through the binding, on NUS
amplifiers of the simulator. Unless scripted, the simulated amplifier answers
every command with status 0 and the request's own payload; its command 0x4C
switches its own sample layout."""

import threading

import dbus
import numpy as np
import pytest

from sim_signal import nus_frame

# The simulated amplifier's command that switches its own layout.
SWITCH_LAYOUT = 0x4C


@pytest.fixture
def nus_device(bluez, opened, request):
    """An open NUS amplifier of the test's own."""
    serial = "CM-%04d.00.01" % (abs(hash(request.node.name)) % 10000)
    bluez.add_amplifier(serial, generation="nus", battery=55)
    device = opened(serial)
    device.serial = serial
    return device


def script(bluez, device, command, **settings):
    """Scripts how the amplifier answers `command`; keys with '_' for '-'."""
    entries = {key.replace("_", "-"): value for key, value in settings.items()}
    bluez.control("ScriptCommand", "sya{sv}", device.serial, dbus.Byte(command),
                  dbus.Dictionary(entries, signature="sv"))


def requests(bluez, device):
    """(command, payload) of every request the amplifier received."""
    return [(int(command), bytes(payload))
            for command, payload, _ in bluez.control("GetCommandLog", "s", device.serial)]


def test_send_frame_round_trip(bluez, nus_device):
    assert nus_device.send_frame(0x01) == (0, b"")
    assert nus_device.send_frame(0x10, b"\xab\xcd") == (0, b"\xab\xcd")
    assert nus_device.send_frame(cmd=0x22, payload=[1, 2, 255], timeout_ms=3000) == (
        0, b"\x01\x02\xff")
    script(bluez, nus_device, 0x23, status=dbus.Byte(3), payload=dbus.ByteArray(b"\x07\x08"))
    assert nus_device.send_frame(0x23, b"\x00") == (3, b"\x07\x08")
    # The default payload is an empty request; a list of ints goes as bytes.
    assert requests(bluez, nus_device)[-4:] == [
        (0x01, b""), (0x10, b"\xab\xcd"), (0x22, b"\x01\x02\xff"), (0x23, b"\x00")]


@pytest.mark.parametrize("length", [102, 103, 200, 300, 512])
def test_send_frame_returns_answers_longer_than_102_bytes_whole(bluez, nus_device, length):
    answer = bytes(i % 253 for i in range(length))
    script(bluez, nus_device, 0x30, payload=dbus.ByteArray(answer))
    assert nus_device.send_frame(0x30) == (0, answer)


def test_send_frame_failures(bluez, opened, nus_device):
    script(bluez, nus_device, 0x31, no_answer=True)
    with pytest.raises(ValueError, match=r"^SendFrame: malformed response frame$"):
        nus_device.send_frame(0x31, b"", 200)
    script(bluez, nus_device, 0x32, corrupt_checksum=True)
    with pytest.raises(ValueError, match=r"^SendFrame: malformed response frame$"):
        nus_device.send_frame(0x32)
    bluez.add_amplifier("CM-0000.00.02", generation="legacy")
    legacy = opened("CM-0000.00.02")
    with pytest.raises(ValueError, match=r"^Could not find characteristic "
                                         r"'6E400003-B5A3-F393-E0A9-E50E24DCCA9E'\.$"):
        legacy.send_frame(0x01)


def test_switching_the_layout_with_a_command_and_on_the_host(nus_device):
    # 4 channels, 2 frames per notification, 4 bytes little-endian, 500 Hz.
    layout = bytes([4, 0, 2, 4, 1, 0x01, 0xF4])
    assert nus_device.send_frame(SWITCH_LAYOUT, layout) == (0, layout)
    nus_device.set_active_layout(4, 2, 4, True, 500)
    assert nus_device.sampling_rate == 500
    assert nus_device.no_of_acquired_channels == 6
    assert nus_device.channel_types == [1, 1, 1, 1, 4, 9]

    frames, done = [], threading.Event()

    def on_frame(data):
        frames.append(data)
        if len(frames) == 16:
            done.set()

    nus_device.set_data_callback(on_frame)
    nus_device.start()
    assert done.wait(30)
    nus_device.stop()
    for sample, frame in enumerate(frames[:16]):
        np.testing.assert_array_equal(frame, nus_frame(sample, 4, 55), err_msg=str(sample))


def test_refused_layout_raises_and_keeps_the_record(nus_device):
    nus_device.set_active_layout(1, 1, 3, False, 256)
    # The library refuses without a text of its own: the exception carries
    # whatever text the thread's last failure left.
    for refused in [(1, 1, 5, False, 250), (0, 1, 3, False, 250), (1, 65, 3, False, 250)]:
        with pytest.raises(ValueError):
            nus_device.set_active_layout(*refused)
    assert nus_device.sampling_rate == 256
