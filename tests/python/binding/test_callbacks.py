"""Callables bridged to the library's callbacks, against the stand-in
library, whose threads call back as the library's do: discovered names,
frames as float32 copies, connection states, callables replaced or raising."""

import numpy as np
import pytest

SERIAL = "AB-1234.56.78"


@pytest.fixture
def wrapper(wrapper_module):
    yield wrapper_module.QeltBLEWrapper
    wrapper_module.QeltBLEWrapper.set_device_discovered_callback(None)


@pytest.fixture
def device(wrapper, stub):
    opened = wrapper(SERIAL)
    yield opened
    opened.close()


def test_discovered_names_arrive_as_a_list_of_str(wrapper, stub):
    received = []
    wrapper.set_device_discovered_callback(lambda names: received.append(("first", names)))
    thunk = wrapper._dd_callback_internal
    wrapper.set_device_discovered_callback(received.append)
    assert wrapper._dd_callback_internal is thunk
    wrapper.start_scanning()

    stub.announce([])
    stub.announce(["AB-1234.56.78", "fourteen-chars", "\u00e9t\u00e9"])
    # A slot without a NUL: all 15 bytes are the name.
    stub.announce(None, raw_slots=b"fifteen-chars-x" + b"AB\0garbage\0\0\0\0\0")
    assert received == [[], ["AB-1234.56.78", "fourteen-chars", "\u00e9t\u00e9"],
                        ["fifteen-chars-x", "AB"]]

    # Without a callable the names are still decoded, and nothing is called.
    wrapper.set_device_discovered_callback(None)
    stub.announce(["AB-1234.56.78"])
    assert len(received) == 3
    wrapper.stop_scanning()


def test_faults_in_discovery_are_reported_and_reports_go_on(wrapper, stub, unraisable):
    received = []

    def callback(names):
        if names == ["raise"]:
            raise RuntimeError("from the callable")
        received.append(names)

    wrapper.set_device_discovered_callback(callback)
    wrapper.start_scanning()
    stub.announce(None, raw_slots=b"bad \xff name".ljust(15, b"\0"))
    stub.announce(["raise"])
    stub.announce(["AB-1234.56.78"])
    assert [kind for kind, _ in unraisable] == [UnicodeDecodeError, RuntimeError]
    assert received == [["AB-1234.56.78"]]
    wrapper.stop_scanning()


def frames_of(count, width, start=0):
    return np.arange(start, start + count * width, dtype=np.float32).reshape(count, width) * 0.5


@pytest.mark.parametrize("width", [3, 9, 34])
def test_each_frame_arrives_as_a_float32_copy(device, stub, width):
    received = []
    device.set_data_callback(lambda *, data: received.append(data))
    device.start()
    frames = frames_of(6, width)
    stub.deliver(device.handle, frames)
    assert len(received) == 6
    for array, expected in zip(received, frames):
        # The stand-in overwrote its buffer after every call and at the end:
        # each array is still its own frame.
        assert array.dtype == np.float32 and array.shape == (width,)
        assert array.flags.owndata and array.flags.c_contiguous and array.flags.writeable
        assert array.dtype.isnative
        np.testing.assert_array_equal(array, expected)


def test_replacing_and_clearing_the_callable_while_streaming(device, stub):
    first, second = [], []

    def switching(data):
        first.append(data)
        if len(first) == 3:
            device.set_data_callback(lambda data: second.append(data))

    device.set_data_callback(switching)
    device.start()
    stub.deliver(device.handle, frames_of(5, 4))
    assert len(first) == 3 and len(second) == 2
    np.testing.assert_array_equal(second[0], frames_of(5, 4)[3])

    device.set_data_callback(None)
    stub.deliver(device.handle, frames_of(5, 4))
    assert len(first) == 3 and len(second) == 2
    device.set_data_callback(lambda data: second.append(data))
    stub.deliver(device.handle, frames_of(2, 4))
    assert len(second) == 4


def test_a_raising_data_callable_is_reported_and_delivery_goes_on(device, stub, unraisable):
    calls = []

    def failing(data):
        calls.append(data)
        raise ValueError(f"frame {len(calls)}")

    device.set_data_callback(failing)
    device.start()
    stub.deliver(device.handle, frames_of(4, 9))
    assert len(calls) == 4
    assert [(kind, str(error)) for kind, error in unraisable] == [
        (ValueError, f"frame {n}") for n in range(1, 5)]


def test_connection_states_set_connected_and_reach_the_callable(device, stub, unraisable):
    states = []
    device.set_connection_state_callback(lambda *, state: states.append(state))
    assert device.connected
    for state, connected in [(1, False), (0, True), (7, False), (0, True)]:
        stub.connection_state(device.handle, state)
        assert device.connected is connected
    assert states == [1, 0, 7, 0] and all(type(state) is int for state in states)

    def failing(state):
        raise RuntimeError("from the callable")

    device.set_connection_state_callback(failing)
    stub.connection_state(device.handle, 1)
    assert not device.connected and unraisable == []
