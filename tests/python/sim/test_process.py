"""What lasts for the whole process, each in a process of its own on the
test's bus: shutdown() and everything after it, and an interpreter that
exits while a device is still streaming or while the scan is still
reporting."""

import textwrap

import qeltble_testing


def test_shutdown_closes_devices_and_refuses_what_follows(bluez):
    bluez.add_amplifier("SD-0001.00.01", generation="nus")
    code = textwrap.dedent("""
        import threading, time
        from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper
        from qelt_ble.exceptions import RuntimeShutDown

        device = QeltBLEWrapper("SD-0001.00.01")
        frames = []
        device.set_data_callback(lambda data: frames.append(data))
        device.start()
        deadline = time.monotonic() + 30
        while len(frames) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(frames) >= 3
        QeltBLEWrapper.shutdown()
        QeltBLEWrapper.shutdown()
        # The native shutdown closed the device: no frame after it.
        stopped = len(frames)
        time.sleep(0.3)
        assert len(frames) == stopped
        try:
            QeltBLEWrapper("SD-0001.00.01")
            raise AssertionError("opened after shutdown")
        except RuntimeShutDown as error:
            assert "cannot be started again" in str(error)
        assert QeltBLEWrapper.get_api_version() == "1.24.2.0"
        assert device.serial_number == "SD-0001.00.01"
        device.stop()
        device.close()
        device.close()
        assert not device.connected and device.handle == 0
        print("done")
    """)
    result = qeltble_testing.run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    # The amplifier was disconnected: it can be opened again elsewhere.
    assert qeltble_testing.wait_for(lambda: _connectable(bluez, "SD-0001.00.01"))


def _connectable(bluez, serial):
    return qeltble_testing.run_python(
        "from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper as W\n"
        f"W('{serial}').close()").returncode == 0


def test_exit_while_streaming_closes_the_device_cleanly(bluez):
    bluez.add_amplifier("SD-0002.00.01", generation="legacy")
    code = textwrap.dedent("""
        import time
        from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper

        device = QeltBLEWrapper("SD-0002.00.01")
        frames = []
        device.set_data_callback(lambda data: frames.append(data.sum()))
        device.set_connection_state_callback(lambda state: None)
        device.start()
        deadline = time.monotonic() + 30
        while len(frames) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(len(frames) >= 20)
        # No close(): the interpreter exits with the stream running.
    """)
    result = qeltble_testing.run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n" and result.stderr == ""


def test_exit_while_a_discovery_report_is_running_ends_cleanly(bluez):
    bluez.add_amplifier("SD-0003.00.01", generation="nus")
    # The main thread exits while the scanner's thread is inside the callable,
    # which gives the interpreter lock up while it sleeps and needs it back
    # once the interpreter has begun to exit.
    code = textwrap.dedent("""
        import threading, time
        from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper

        reported = threading.Event()

        def on_devices(names):
            reported.set()
            time.sleep(0.5)

        QeltBLEWrapper.set_device_discovered_callback(on_devices)
        QeltBLEWrapper.start_scanning()
        print(reported.wait(30))
        # No stop_scanning(): the interpreter exits with the report running.
    """)
    result = qeltble_testing.run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True\n" and result.stderr == ""
