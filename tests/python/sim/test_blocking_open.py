"""A Python thread blocked in the library does not hold the others up:
while one thread opens an amplifier that is not there (the library searches
for it for its full time, about half a minute), another thread keeps
running and a streaming device keeps delivering frames into Python."""

import threading
import time


def test_other_threads_run_while_one_opens_a_missing_amplifier(bluez, wrapper, opened):
    bluez.add_amplifier("BO-0001.00.01", generation="nus")
    streaming = opened("BO-0001.00.01")
    frames = []
    streaming.set_data_callback(lambda data: frames.append(data))
    streaming.start()

    outcome = {}

    def open_missing():
        started = time.monotonic()
        try:
            wrapper("BO-9999.99.99")
        except ValueError as error:
            outcome["error"] = str(error)
        outcome["seconds"] = time.monotonic() - started

    opener = threading.Thread(target=open_missing)
    ticks = 0
    opener.start()
    try:
        # While the opener is blocked: this thread runs, and frames arrive.
        at_start = len(frames)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            ticks += 1
            time.sleep(0.001)
        assert opener.is_alive()
        assert ticks > 100
        assert len(frames) > at_start
    finally:
        opener.join(120)
    assert not opener.is_alive()
    assert outcome["error"] == "Could not find device with the specified serial number."
    assert outcome["seconds"] > 3
    streaming.stop()
