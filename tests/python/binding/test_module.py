"""Import of the binding: what the module holds, how it finds and probes the
library (also libraries lacking the optional functions, built here), and
how native failures become exceptions."""

import ctypes
import importlib.machinery
import os
import sys
import textwrap

import numpy as np
import pytest

import qeltble_testing
from conftest import STUB_PATH


def test_module_is_a_compiled_extension_loaded_from_the_package(wrapper_module):
    path = wrapper_module.__file__
    assert path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert isinstance(wrapper_module.__loader__, importlib.machinery.ExtensionFileLoader)
    assert ctypes.CDLL(path).PyInit_qelt_ble_wrapper
    # The Python source it is compiled from is not laid out beside it.
    assert not os.path.exists(os.path.join(os.path.dirname(path), "qelt_ble_wrapper.py"))


def test_module_attributes(wrapper_module):
    w = wrapper_module
    assert w.np is np
    assert w.LIBPATH == STUB_PATH
    assert isinstance(w.lib, ctypes.CDLL) and w.lib._name == STUB_PATH
    assert w.QELTBLE_HANDLE is ctypes.c_uint64
    assert (w.QELTBLE_STRING_LENGTH_MAX, w.QELTBLE_DEVICENAME_LENGTH_MAX,
            w.QELTBLE_NUMBER_OF_CHANNELS_MAX) == (255, 15, 64)
    assert w._HAS_CONNECTION_STATE_CB is True and w._HAS_RAVLO is True
    assert isinstance(w.QeltBLEWrapper, type)
    assert w.QeltBLEWrapper.__bases__ == (object,)
    assert w.QeltBLEWrapper.RAVLO_MAX_RESPONSE == 102


def test_device_information_record_has_the_native_layout(wrapper_module):
    record = wrapper_module.QELTBLE_DEVICE_INFORMATION
    assert ctypes.sizeof(record) == 1344
    offsets = {name: getattr(record, name).offset for name, _ in record._fields_}
    assert offsets == {"modelNumber": 0, "serialNumber": 255, "firmwareRevision": 510,
                       "hardwareRevision": 765, "manufacturerName": 1020, "channelTypes": 1275,
                       "numberOfAcquiredChannels": 1340, "samplingRate": 1342}


def test_callback_types_have_the_native_signatures(wrapper_module):
    w = wrapper_module
    for callback_type, arguments in [
            (w.DeviceDiscoveredCallback, [ctypes.c_void_p, ctypes.c_uint32]),
            (w.DataAvailableCallback, [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32]),
            (w.ConnectionStateCallback, [ctypes.c_uint64, ctypes.c_uint32])]:
        assert callback_type._restype_ is None
        assert list(callback_type._argtypes_) == arguments
        assert callback_type._flags_ & ctypes._FUNCFLAG_CDECL


def _variant_report(library):
    """Imports the binding with `library` in a process of its own and reports
    the probe flags and what the optional operations do."""
    code = textwrap.dedent("""
        from qelt_ble.lib import qelt_ble_wrapper as w
        print(w._HAS_CONNECTION_STATE_CB, w._HAS_RAVLO)
        device = w.QeltBLEWrapper("AB-1234.56.78")
        print(device.connected, device.supports_ravlo)
        for call in (lambda: device.send_frame(1), lambda: device.set_active_layout(1, 1, 3, 0, 250)):
            try:
                call()
                print("ok")
            except RuntimeError as error:
                print(error)
        device.close()
        print(device.connected)
    """)
    result = qeltble_testing.run_python(code, env={"QELTBLE_LIBRARY": library})
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


NO_SEND = ("this native qeltble has no QELTBLE_SendFrame; "
           "Ravlo devices need 1.24.1.0 or newer")
NO_LAYOUT = ("this native qeltble has no QELTBLE_SetActiveLayout; "
             "Ravlo devices need 1.24.1.0 or newer")


@pytest.mark.parametrize("defines, flags, operations", [
    ((), "True True", ["ok", "ok"]),
    (("STUB_WITHOUT_CONNECTION_STATE",), "False True", ["ok", "ok"]),
    (("STUB_WITHOUT_SET_ACTIVE_LAYOUT",), "True False", [NO_SEND, NO_LAYOUT]),
    (("STUB_WITHOUT_SEND_FRAME",), "True False", [NO_SEND, NO_LAYOUT]),
    (("STUB_WITHOUT_CONNECTION_STATE", "STUB_WITHOUT_SEND_FRAME",
      "STUB_WITHOUT_SET_ACTIVE_LAYOUT"), "False False", [NO_SEND, NO_LAYOUT]),
])
def test_probes_with_libraries_lacking_optional_functions(build_stub, defines, flags, operations):
    library = build_stub(*defines, name="variant-" + "-".join(defines or ("full",)) + ".so")
    lines = _variant_report(library)
    ravlo = flags.split()[1]
    # connected stays True from construction to close(), with or without the
    # connection-state function.
    assert lines == [flags, "True " + ravlo] + operations + ["False"]


def test_import_fails_without_a_function_it_cannot_do_without(build_stub):
    library = build_stub("STUB_WITHOUT_SHUTDOWN", name="variant-no-shutdown.so")
    result = qeltble_testing.run_python("import qelt_ble.lib.qelt_ble_wrapper",
                                        env={"QELTBLE_LIBRARY": library})
    assert result.returncode != 0
    assert "AttributeError" in result.stderr and "QELTBLE_Shutdown" in result.stderr


@pytest.mark.parametrize("contents", [None, b"not a shared object\n"])
def test_import_fails_with_the_loader_error_when_the_library_cannot_be_loaded(
        stub_directory, contents):
    path = os.path.join(stub_directory, "broken.so" if contents else "missing.so")
    if contents:
        with open(path, "wb") as broken:
            broken.write(contents)
    result = qeltble_testing.run_python("import qelt_ble.lib.qelt_ble_wrapper",
                                        env={"QELTBLE_LIBRARY": path})
    assert result.returncode != 0
    assert "OSError" in result.stderr and path in result.stderr


def test_library_path_order(monkeypatch):
    from qelt_ble.lib import libpath
    monkeypatch.setenv("QELTBLE_LIBRARY", "/somewhere/libqeltble.so.1")
    assert libpath.find_library() == "/somewhere/libqeltble.so.1"
    # Without the variable: the library of the build this package belongs to.
    monkeypatch.delenv("QELTBLE_LIBRARY")
    bundled = libpath.find_library()
    assert os.path.isabs(bundled) and bundled.endswith("libqeltble.so.1")
    assert os.path.isfile(bundled)
    # An empty variable counts as unset.
    monkeypatch.setenv("QELTBLE_LIBRARY", "")
    assert libpath.find_library() == bundled
    # Without that library: the system's, by its soname.
    location = type(sys)("qelt_ble.lib._location")
    location.LIBRARY = "no/such/libqeltble.so.1"
    monkeypatch.setitem(sys.modules, "qelt_ble.lib._location", location)
    assert libpath.find_library() == "libqeltble.so.1"


def test_handle_error_raises_the_native_text(wrapper_module, stub):
    handle_error = wrapper_module.QeltBLEWrapper.__handle_error__
    stub.set_error_text(b"Invalid device handle.")
    assert handle_error(0) is None
    for code in (-1, 4294967295, 3):
        with pytest.raises(ValueError) as raised:
            handle_error(code)
        assert raised.value.args == ("Invalid device handle.",)
    # A text that is not UTF-8: the decoding error, itself a ValueError.
    stub.set_error_text(b"bad \xff text")
    with pytest.raises(UnicodeDecodeError):
        handle_error(3)


def test_api_version(wrapper_module, stub):
    assert wrapper_module.QeltBLEWrapper.get_api_version() == "1.24.2.0"
    stub.set_null_version(True)
    assert wrapper_module.QeltBLEWrapper.get_api_version() == ""
