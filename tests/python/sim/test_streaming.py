"""Streaming through the binding: frames equal to the simulator's signal as
float32 copies, the callable replaced, cleared or raising while frames flow,
stop and start again."""

import threading
import time

import numpy as np

import qeltble_testing
from sim_signal import legacy_frame, nus_frame


class Frames:
    """A data callable that keeps every frame it gets."""

    def __init__(self):
        self.frames = []
        self.lock = threading.Lock()

    def __call__(self, data):
        with self.lock:
            self.frames.append(data)

    def __len__(self):
        with self.lock:
            return len(self.frames)

    def wait(self, count):
        assert qeltble_testing.wait_for(lambda: len(self) >= count, 30), len(self)
        with self.lock:
            return list(self.frames)


def test_legacy_frames_are_the_signal(bluez, opened):
    bluez.add_amplifier("ST-0001.00.01", generation="legacy", battery=77)
    device = opened("ST-0001.00.01")
    received = Frames()
    device.set_data_callback(received)
    device.start()
    frames = received.wait(64)
    device.stop()
    # Every array is its own copy: all still hold their own frame.
    for sample, frame in enumerate(frames):
        assert frame.dtype == np.float32 and frame.shape == (11,) and frame.flags.owndata
        np.testing.assert_array_equal(frame, legacy_frame(sample, 8, 77), err_msg=str(sample))


def test_nus_frames_are_the_raw_counts(bluez, opened):
    bluez.add_amplifier("ST-0002.00.01", generation="nus", battery=42)
    device = opened("ST-0002.00.01")
    received = Frames()
    device.set_data_callback(received)
    device.start()
    frames = received.wait(32)
    device.stop()
    for sample, frame in enumerate(frames):
        np.testing.assert_array_equal(frame, nus_frame(sample, 1, 42), err_msg=str(sample))


def test_callable_replaced_cleared_and_raising_while_streaming(bluez, opened, unraisable):
    bluez.add_amplifier("ST-0003.00.01", generation="nus")
    device = opened("ST-0003.00.01")
    first, second = Frames(), Frames()
    device.set_data_callback(first)
    device.start()
    first.wait(5)
    device.set_data_callback(second)
    assert qeltble_testing.wait_for(lambda: len(second) >= 5, 30)
    settled = len(first)
    # Cleared: frames are dropped, silently.
    device.set_data_callback(None)
    dropped_from = len(second)
    assert qeltble_testing.wait_for(lambda: bluez.counter("notifications:ST-0003.00.01") > 0)
    notifications = bluez.counter("notifications:ST-0003.00.01")
    assert qeltble_testing.wait_for(
        lambda: bluez.counter("notifications:ST-0003.00.01") >= notifications + 5)
    assert len(first) == settled and len(second) <= dropped_from + 1

    # A raising callable: every failure reported, and frames keep coming.
    calls = []

    def failing(data):
        calls.append(data)
        raise RuntimeError("callable failed")

    device.set_data_callback(failing)
    assert qeltble_testing.wait_for(lambda: len(calls) >= 5, 30)
    device.set_data_callback(second)
    again = len(second)
    assert qeltble_testing.wait_for(lambda: len(second) >= again + 5, 30)
    device.stop()
    failures = [report for report in unraisable if report[0] is RuntimeError]
    assert len(failures) >= 5 and len(failures) == len(unraisable)
    # Delivery went on normally: the last frames are consecutive samples, whose
    # raw value grows by 3 from one to the next.
    steps = np.diff([frame[0] for frame in second.wait(0)[-5:]])
    assert set(steps) <= {3.0, 3.0 - 65536}, steps


def test_stop_and_start_again(bluez, opened):
    bluez.add_amplifier("ST-0004.00.01", generation="nus")
    device = opened("ST-0004.00.01")
    received = Frames()
    device.set_data_callback(received)
    device.start()
    received.wait(3)
    device.stop()
    stopped = len(received)
    time.sleep(0.3)
    assert len(received) == stopped
    device.start()
    received.wait(stopped + 3)
