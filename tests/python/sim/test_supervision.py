"""Connection state through the binding across a power cycle of the
amplifier: the callable receives 1 then 0, `connected` follows, and frames
flow again without a new start()."""

import threading

import qeltble_testing


def test_power_cycle_reports_loss_then_recovery(bluez, opened):
    bluez.add_amplifier("PC-0001.00.01", generation="nus")
    device = opened("PC-0001.00.01")
    states, connected_seen = [], []
    lost, back = threading.Event(), threading.Event()

    def on_state(state):
        states.append(state)
        connected_seen.append(device.connected)
        (lost if state == 1 else back).set()

    frames = []
    device.set_connection_state_callback(on_state)
    device.set_data_callback(lambda data: frames.append(data))
    device.start()
    assert qeltble_testing.wait_for(lambda: len(frames) >= 3)
    assert device.connected

    bluez.control("PowerCycle", "su", "PC-0001.00.01", 500)
    assert lost.wait(30)
    assert back.wait(60)
    assert states == [1, 0]
    # The property had already changed when the callable ran.
    assert connected_seen == [False, True] and device.connected
    resumed = len(frames)
    assert qeltble_testing.wait_for(lambda: len(frames) >= resumed + 3)
