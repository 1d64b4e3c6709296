"""The binding against a stand-in library (stub/qeltble_stub.c) that keeps
what it is called with and plays the library's callback threads. The
stand-in is built and named in QELTBLE_LIBRARY before any test imports the
binding, so the binding of this process loads it."""

import ctypes
import os
import tempfile

import pytest

import qeltble_testing

_directory = tempfile.mkdtemp(prefix="qeltble-stub-")
STUB_PATH = qeltble_testing.build_stub(_directory)
os.environ["QELTBLE_LIBRARY"] = STUB_PATH


class Stub:
    """The stand-in's own functions, through ctypes."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        declare = [
            ("stub_reset", [], None),
            ("stub_info", [], ctypes.c_void_p),
            ("stub_set_null_version", [ctypes.c_bool], None),
            ("stub_set_error_text", [ctypes.c_char_p], None),
            ("stub_fail_next", [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p], None),
            ("stub_calls", [ctypes.c_char_p], ctypes.c_uint32),
            ("stub_last_serial", [], ctypes.c_char_p),
            ("stub_has_data_callback", [], ctypes.c_bool),
            ("stub_has_state_callback", [], ctypes.c_bool),
            ("stub_has_discovered_callback", [], ctypes.c_bool),
            ("stub_set_response", [ctypes.c_uint8, ctypes.c_char_p, ctypes.c_uint16], None),
            ("stub_last_frame", [ctypes.POINTER(ctypes.c_uint8), ctypes.c_char_p,
                                 ctypes.POINTER(ctypes.c_bool), ctypes.POINTER(ctypes.c_uint32),
                                 ctypes.POINTER(ctypes.c_uint16)], ctypes.c_uint32),
            ("stub_last_layout", [], ctypes.POINTER(ctypes.c_uint32)),
            ("stub_announce", [ctypes.c_char_p, ctypes.c_uint32], None),
            ("stub_deliver", [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32],
             None),
            ("stub_connection_state", [ctypes.c_uint64, ctypes.c_uint32], None),
        ]
        for name, argtypes, restype in declare:
            function = getattr(self.lib, name)
            function.argtypes = argtypes
            function.restype = restype

    def __getattr__(self, name):
        return getattr(self.lib, "stub_" + name)

    def info(self, record_type):
        return record_type.from_address(self.lib.stub_info())

    def calls(self, function):
        return self.lib.stub_calls(function.encode())

    def fail_next(self, function, code, text):
        self.lib.stub_fail_next(function.encode(), code, text)

    def last_frame(self):
        command = ctypes.c_uint8()
        payload = ctypes.create_string_buffer(1024)
        null = ctypes.c_bool()
        timeout = ctypes.c_uint32()
        capacity = ctypes.c_uint16()
        length = self.lib.stub_last_frame(ctypes.byref(command), payload, ctypes.byref(null),
                                          ctypes.byref(timeout), ctypes.byref(capacity))
        return {"command": command.value, "payload": payload.raw[:length], "length": length,
                "null": null.value, "timeout": timeout.value, "capacity": capacity.value}

    def announce(self, names, raw_slots=None):
        """Reports `names` (str, each padded to its 15-byte slot) or
        `raw_slots` (bytes, 15 per slot) to the discovery callback."""
        slots = raw_slots if raw_slots is not None else b"".join(
            name.encode().ljust(15, b"\0")[:15] for name in names)
        self.lib.stub_announce(slots, len(slots) // 15)

    def deliver(self, handle, frames):
        """Delivers the rows of a 2-D float32 array, one call per row."""
        self.lib.stub_deliver(handle, frames.ctypes.data, frames.shape[0], frames.shape[1])


@pytest.fixture
def stub():
    stand_in = Stub(STUB_PATH)
    stand_in.reset()
    yield stand_in
    stand_in.reset()


@pytest.fixture
def wrapper_module():
    from qelt_ble.lib import qelt_ble_wrapper
    return qelt_ble_wrapper


def pytest_sessionfinish(session, exitstatus):
    qeltble_testing.remove_tree(_directory)
