"""QeltBLEWrapper against the stand-in library: what each member passes to
the library and makes of its answers, bad input refused before the library
sees it, closing, and shutdown with everything after it."""

import gc
import textwrap

import pytest

import qeltble_testing

SERIAL = "AB-1234.56.78"


@pytest.fixture
def device(wrapper_module, stub):
    opened = wrapper_module.QeltBLEWrapper(SERIAL)
    yield opened
    opened.close()


def test_open_reads_the_record_once_and_properties_never_call_the_library(
        wrapper_module, stub):
    info = stub.info(wrapper_module.QELTBLE_DEVICE_INFORMATION)
    info.modelNumber = b"M" * 255  # no NUL: all 255 bytes are the text
    info.serialNumber = "AB-1234.56.78 \u00e9".encode()
    info.firmwareRevision = b"1.2.3"
    info.hardwareRevision = b"rev B"
    info.manufacturerName = b"Maker"
    info.channelTypes[:] = [3, 0, 5] + [0] * 58 + [4, 0, 9]
    info.numberOfAcquiredChannels = 4
    info.samplingRate = 500

    device = wrapper_module.QeltBLEWrapper(SERIAL)
    assert stub.last_serial() == SERIAL.encode()
    assert device.handle > 0 and device.connected and device.supports_ravlo
    reads = stub.calls("QELTBLE_GetDeviceInformation")
    assert reads == 1
    assert device.model_number == "M" * 255
    assert device.serial_number == "AB-1234.56.78 \u00e9"
    assert (device.firmware_version, device.hardware_version, device.manufacturer_name) == (
        "1.2.3", "rev B", "Maker")
    assert device.channel_types == [3, 5, 4, 9]
    assert (device.no_of_acquired_channels, device.sampling_rate) == (4, 500)
    # The record is cached: a changed native record shows only after a refresh.
    info.samplingRate = 250
    assert device.sampling_rate == 500
    assert stub.calls("QELTBLE_GetDeviceInformation") == reads
    # The connection-state thunk is registered at construction; the data thunk
    # is not registered before start().
    assert stub.has_state_callback() and not stub.has_data_callback()

    device.close()
    assert device.handle == 0 and not device.connected
    assert device.serial_number == "AB-1234.56.78 \u00e9"


def test_text_property_that_is_not_utf8_raises(wrapper_module, stub, device):
    stub.info(wrapper_module.QELTBLE_DEVICE_INFORMATION).manufacturerName = b"Mak\xffer"
    fresh = wrapper_module.QeltBLEWrapper("CD-2345.67.89")
    with pytest.raises(UnicodeDecodeError):
        fresh.manufacturer_name
    fresh.close()


@pytest.mark.parametrize("serial, error, message", [
    (b"AB-1234.56.78", TypeError, "serial must be a str, not bytes"),
    (1234, TypeError, "serial must be a str, not int"),
    (None, TypeError, "serial must be a str, not NoneType"),
    ("AB-1234\0.56.78", ValueError, "serial must not contain NUL characters"),
    ("AB-\udcff", UnicodeEncodeError, "surrogates not allowed"),
])
def test_bad_serials_are_refused_before_the_library_sees_them(
        wrapper_module, stub, serial, error, message):
    with pytest.raises(error, match=message):
        wrapper_module.QeltBLEWrapper(serial)
    gc.collect()
    assert stub.calls("QELTBLE_OpenDevice") == 0


def test_failed_open_raises_the_native_text_and_the_finaliser_closes(wrapper_module, stub):
    stub.fail_next("QELTBLE_OpenDevice", 3,
                   b"Could not find device with the specified serial number.")
    with pytest.raises(ValueError) as raised:
        wrapper_module.QeltBLEWrapper(SERIAL)
    assert raised.value.args == ("Could not find device with the specified serial number.",)
    del raised
    gc.collect()
    assert stub.calls("QELTBLE_CloseDevice") == 1


def test_start_and_stop(wrapper_module, stub, device):
    with pytest.raises(ValueError, match=r"^No data callback set\.$"):
        device.start()
    assert stub.calls("QELTBLE_RegisterDataAvailableCallback") == 0

    device.set_data_callback(lambda data: None)
    device.start()
    assert stub.has_data_callback()
    device.stop()
    assert not stub.has_data_callback()
    device.start()
    assert stub.has_data_callback()

    stub.fail_next("QELTBLE_RegisterDataAvailableCallback", 3, b"Subscription failed")
    with pytest.raises(ValueError, match="^Subscription failed$"):
        device.start()
    # stop() ignores whatever the library answers.
    stub.fail_next("QELTBLE_RegisterDataAvailableCallback", -1, b"refused")
    device.stop()


def test_close_deregisters_before_closing_and_twice_does_nothing(wrapper_module, stub, device):
    device.set_data_callback(lambda data: None)
    device.start()
    device.close()
    assert not stub.has_state_callback() and not stub.has_data_callback()
    assert stub.calls("QELTBLE_CloseDevice") == 1
    assert device._data_callback is None and device._data_callback_internal is None
    assert device._conn_callback_internal is None and device._closed
    device.close()
    assert stub.calls("QELTBLE_CloseDevice") == 1
    # After close: handle 0, which the library does not know.
    with pytest.raises(ValueError, match=r"^No data callback set\.$"):
        device.start()
    with pytest.raises(ValueError, match=r"^Invalid device handle\.$"):
        device.send_frame(1)
    # With a callable set again, start() asks the library, which knows no
    # device 0 (the thunk went with the device: the library is handed none).
    device.set_data_callback(lambda data: None)
    with pytest.raises(ValueError, match=r"^Invalid device handle\.$"):
        device.start()
    assert not stub.has_data_callback()


def test_scanning_needs_a_callable_and_registers_around_start_and_stop(wrapper_module, stub):
    wrapper = wrapper_module.QeltBLEWrapper
    wrapper.set_device_discovered_callback(None)
    with pytest.raises(ValueError, match=r"^No device discovered callback set\.$"):
        wrapper.start_scanning()
    assert stub.calls("QELTBLE_StartScanning") == 0
    wrapper.set_device_discovered_callback(lambda names: None)
    wrapper.start_scanning()
    assert stub.has_discovered_callback() and stub.calls("QELTBLE_StartScanning") == 1
    wrapper.stop_scanning()
    assert not stub.has_discovered_callback() and stub.calls("QELTBLE_StopScanning") == 1
    stub.fail_next("QELTBLE_StartScanning", 2, b"Bluetooth adapter is not powered on.")
    with pytest.raises(ValueError, match="^Bluetooth adapter is not powered on.$"):
        wrapper.start_scanning()


def test_send_frame_passes_the_request_and_returns_status_and_payload(stub, device):
    stub.set_response(7, bytes(range(10)), 10)
    assert device.send_frame(0x21) == (7, bytes(range(10)))
    frame = stub.last_frame()
    assert frame["command"] == 0x21 and frame["null"] and frame["length"] == 0
    assert frame["timeout"] == 5000
    for payload in (b"\x01\x02\xff", bytearray(b"\x01\x02\xff"), [1, 2, 255], (1, 2, 255),
                    memoryview(b"\x01\x02\xff")):
        device.send_frame(cmd=3, payload=payload, timeout_ms=250)
        assert stub.last_frame() | {"capacity": 0} == {
            "command": 3, "payload": b"\x01\x02\xff", "length": 3, "null": False,
            "timeout": 250, "capacity": 0}


@pytest.mark.parametrize("length", [0, 1, 102, 103, 300, 512])
def test_send_frame_returns_the_whole_response_payload(stub, device, length):
    payload = bytes(i % 251 for i in range(length))
    stub.set_response(0, payload, length)
    assert device.send_frame(1) == (0, payload)
    # One exchange, with room for the largest payload a response carries.
    assert stub.calls("QELTBLE_SendFrame") == 1
    assert stub.last_frame()["capacity"] == 512


@pytest.mark.parametrize("arguments, error, message", [
    ((256,), ValueError, "cmd must be between 0 and 255, not 256"),
    ((-1,), ValueError, "cmd must be between 0 and 255, not -1"),
    (("1",), TypeError, "cmd must be an integer, not str"),
    ((1.0,), TypeError, "cmd must be an integer, not float"),
    ((1, "text"), TypeError, "payload must be bytes, bytearray or a sequence of byte values"),
    ((1, 5), TypeError, "payload must be bytes, bytearray or a sequence of byte values"),
    ((1, None), TypeError, "payload must be bytes, bytearray or a sequence of byte values"),
    ((1, [1.5]), TypeError, "payload must be bytes, bytearray or a sequence of byte values"),
    ((1, [1, 256]), ValueError, "payload values must be between 0 and 255"),
    ((1, [-1]), ValueError, "payload values must be between 0 and 255"),
    ((1, bytes(513)), ValueError, "SendFrame: payload too large"),
    ((1, bytes(70000)), ValueError, "SendFrame: payload too large"),
    ((1, b"", -1), ValueError, "timeout_ms must be between 0 and 4294967295, not -1"),
    ((1, b"", 2 ** 32), ValueError, "timeout_ms must be between 0 and 4294967295"),
    ((1, b"", None), TypeError, "timeout_ms must be an integer, not NoneType"),
])
def test_send_frame_refuses_bad_input_before_the_library_sees_it(
        stub, device, arguments, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(")):
        device.send_frame(*arguments)
    assert stub.calls("QELTBLE_SendFrame") == 0


def test_send_frame_failure_raises_the_native_text(stub, device):
    stub.fail_next("QELTBLE_SendFrame", 3, b"SendFrame: malformed response frame")
    with pytest.raises(ValueError, match="^SendFrame: malformed response frame$"):
        device.send_frame(1, b"\x00")


def test_set_active_layout_passes_the_layout_and_refreshes_the_record(
        wrapper_module, stub, device):
    reads = stub.calls("QELTBLE_GetDeviceInformation")
    device.set_active_layout(8, 4, 3, "yes", 250)
    assert list(stub.last_layout()[:5]) == [8, 4, 3, 1, 250]
    assert stub.calls("QELTBLE_GetDeviceInformation") == reads + 1
    assert device.sampling_rate == 250
    device.set_active_layout(channel_count=1, samples_per_payload=1, bytes_per_channel=4,
                             little_endian=0, sampling_rate=65535)
    assert list(stub.last_layout()[:5]) == [1, 1, 4, 0, 65535]
    # A failed refresh leaves the cached record as it was.
    stub.fail_next("QELTBLE_GetDeviceInformation", 1, b"Invalid device handle.")
    with pytest.raises(ValueError, match=r"^Invalid device handle\.$"):
        device.set_active_layout(1, 1, 3, False, 500)
    assert device.sampling_rate == 65535


@pytest.mark.parametrize("arguments, error, message", [
    ((256, 1, 3, False, 250), ValueError, "channel_count must be between 0 and 255, not 256"),
    ((1, 65536, 3, False, 250), ValueError, "samples_per_payload must be between 0 and 65535"),
    ((1, 1, -3, False, 250), ValueError, "bytes_per_channel must be between 0 and 255"),
    ((1, 1, 3, False, 70000), ValueError, "sampling_rate must be between 0 and 65535"),
    ((1.5, 1, 3, False, 250), TypeError, "channel_count must be an integer, not float"),
])
def test_set_active_layout_refuses_out_of_range_values(stub, device, arguments, error, message):
    with pytest.raises(error, match=message):
        device.set_active_layout(*arguments)
    assert stub.calls("QELTBLE_SetActiveLayout") == 0


def test_shutdown_and_everything_after_it(stub):
    # shutdown() is for the rest of the process: a process of its own.
    code = textwrap.dedent("""
        import ctypes, os
        from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper
        from qelt_ble.exceptions import RuntimeShutDown
        stub = ctypes.CDLL(os.environ["QELTBLE_LIBRARY"])
        stub.stub_calls.argtypes = [ctypes.c_char_p]
        calls = lambda name: stub.stub_calls(name.encode())

        device = QeltBLEWrapper("AB-1234.56.78")
        device.set_data_callback(lambda data: None)
        QeltBLEWrapper.set_device_discovered_callback(lambda names: None)
        QeltBLEWrapper.shutdown()
        QeltBLEWrapper.shutdown()
        assert calls("QELTBLE_Shutdown") == 1

        message = ("The BLE runtime was shut down in this process and cannot be started "
                   "again; scanning or opening a device needs a new process.")
        refused = [lambda: QeltBLEWrapper("AB-1234.56.78"), device.start,
                   lambda: device.send_frame(1), lambda: device.set_active_layout(1, 1, 3, 0, 1),
                   QeltBLEWrapper.start_scanning, QeltBLEWrapper.stop_scanning]
        for call in refused:
            try:
                call()
                raise AssertionError("not refused")
            except RuntimeShutDown as error:
                assert error.args == (message,), error.args
        assert issubclass(RuntimeShutDown, RuntimeError)
        before = {name: calls(name) for name in ("QELTBLE_RegisterDataAvailableCallback",
                  "QELTBLE_RegisterConnectionStateCallback", "QELTBLE_CloseDevice")}
        device.stop()
        assert QeltBLEWrapper.get_api_version() == "1.24.2.0"
        device.set_data_callback(None)
        device.set_connection_state_callback(None)
        QeltBLEWrapper.set_device_discovered_callback(None)
        assert device.connected and device.serial_number == ""
        device.close()
        assert not device.connected and device.handle == 0
        assert before == {name: calls(name) for name in before}, "native call after shutdown"
        print("done")
    """)
    result = qeltble_testing.run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"

