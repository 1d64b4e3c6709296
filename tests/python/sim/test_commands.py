"""Command frames and the active layout through the binding, on NUS
amplifiers of the simulator, whose command channel answers every request
with status 0 and the request's own payload.

Libraries built before the command channel and the active layout existed
answer these calls with "... is not available in this build yet."; the tests
that need them are skipped then (see skip_unless_built), and run as soon as
the library has them."""

import threading

import numpy as np
import pytest

from sim_signal import nus_frame

NOT_BUILT = "not available in this build yet"


def skip_unless_built(call):
    """Runs `call`; skips the test when the library reports that the
    operation is not built yet."""
    try:
        return call()
    except ValueError as error:
        if NOT_BUILT in str(error):
            pytest.skip(f"the library has no command channel or active layout yet: {error}")
        raise


@pytest.fixture
def nus_device(bluez, opened, request):
    serial = "CM-%04d.00.01" % (abs(hash(request.node.nodeid)) % 10000)
    bluez.add_amplifier(serial, generation="nus", battery=55)
    device = opened(serial)
    device.serial = serial
    return device


def test_send_frame_round_trip(nus_device):
    assert skip_unless_built(lambda: nus_device.send_frame(0x10, b"\xab\xcd")) == (0, b"\xab\xcd")
    assert nus_device.send_frame(0x01) == (0, b"")
    assert nus_device.send_frame(cmd=0x22, payload=[1, 2, 255], timeout_ms=3000) == (
        0, b"\x01\x02\xff")


def test_send_frame_returns_answers_longer_than_102_bytes_whole(nus_device):
    payload = bytes(range(200))
    assert skip_unless_built(lambda: nus_device.send_frame(0x30, payload)) == (0, payload)


def test_send_frame_failures(bluez, opened, nus_device):
    # Time-out 0: nothing has arrived when the exchange looks.
    with pytest.raises(ValueError, match=r"^SendFrame: malformed response frame$"):
        skip_unless_built(lambda: nus_device.send_frame(0x01, b"", 0))
    bluez.add_amplifier("CM-0000.00.02", generation="legacy")
    legacy = opened("CM-0000.00.02")
    with pytest.raises(ValueError, match=r"^Could not find characteristic "
                                         r"'6E400003-B5A3-F393-E0A9-E50E24DCCA9E'\.$"):
        legacy.send_frame(0x01)


def test_set_active_layout_decodes_the_new_layout(bluez, nus_device):
    skip_unless_built(lambda: nus_device.set_active_layout(4, 2, 4, True, 500))
    assert nus_device.sampling_rate == 500
    # The amplifier side of the switch, told to the simulator.
    bluez.control("ConfigureAmplifier", "sa{sv}", nus_device.serial, {
        "channels": "4", "frames-per-notification": "2", "bytes-per-sample": "4",
        "byte-order": "little", "sampling-rate": "500"})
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
    # The library refuses without a text of its own: the exception carries
    # whatever text the thread's last failure left.
    with pytest.raises(ValueError) as refused:
        nus_device.set_active_layout(1, 1, 5, False, 250)
    if NOT_BUILT in str(refused.value):
        pytest.skip(f"the library has no active layout yet: {refused.value}")
    assert nus_device.sampling_rate == 256
