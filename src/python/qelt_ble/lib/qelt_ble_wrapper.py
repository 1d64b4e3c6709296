"""qelt_ble.lib.qelt_ble_wrapper: the Python face of libqeltble.

This source is compiled into the extension module of the same name; it is not
installed as Python source. At import the module loads the native library
from ``qelt_ble.lib.libpath.LIBPATH``, looks up the functions it needs by
name, declares their C signatures and probes two groups of functions that
older libraries lack. Calls go through ctypes, which releases the interpreter
lock for the duration of every native call and takes it again for every
callback, so library threads can run Python callables while a Python thread
is blocked in the library.

One ``QeltBLEWrapper`` stands for one opened amplifier; scanning, the API
version and the final shutdown are static methods. Failed native calls raise
``ValueError`` with the library's last error text.
"""

import atexit
import ctypes
import operator
import weakref

import numpy as np

from qelt_ble.lib.libpath import LIBPATH

lib = ctypes.CDLL(LIBPATH)

QELTBLE_HANDLE = ctypes.c_uint64
QELTBLE_STRING_LENGTH_MAX = 255
QELTBLE_DEVICENAME_LENGTH_MAX = 15
QELTBLE_NUMBER_OF_CHANNELS_MAX = 64


class QELTBLE_DEVICE_INFORMATION(ctypes.Structure):
    """The device information record (1344 bytes, natural C alignment)."""

    _fields_ = [
        ("modelNumber", ctypes.c_char * QELTBLE_STRING_LENGTH_MAX),
        ("serialNumber", ctypes.c_char * QELTBLE_STRING_LENGTH_MAX),
        ("firmwareRevision", ctypes.c_char * QELTBLE_STRING_LENGTH_MAX),
        ("hardwareRevision", ctypes.c_char * QELTBLE_STRING_LENGTH_MAX),
        ("manufacturerName", ctypes.c_char * QELTBLE_STRING_LENGTH_MAX),
        ("channelTypes", ctypes.c_uint8 * QELTBLE_NUMBER_OF_CHANNELS_MAX),
        ("numberOfAcquiredChannels", ctypes.c_uint16),
        ("samplingRate", ctypes.c_uint16),
    ]


# The name slots of one discovery report, and the values of one frame, arrive
# as plain addresses: a pointer at the C level, read below without building a
# ctypes pointer object per call.
DeviceDiscoveredCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint32)
DataAvailableCallback = ctypes.CFUNCTYPE(None, QELTBLE_HANDLE, ctypes.c_void_p, ctypes.c_uint32)
ConnectionStateCallback = ctypes.CFUNCTYPE(None, QELTBLE_HANDLE, ctypes.c_uint32)

# Null callbacks, which tell the library to stop calling back (ctypes does not
# take None for a parameter of a callback type).
_NO_DEVICE_DISCOVERED_CALLBACK = DeviceDiscoveredCallback()
_NO_DATA_CALLBACK = DataAvailableCallback()
_NO_CONNECTION_STATE_CALLBACK = ConnectionStateCallback()


def _declare(name, argtypes, restype):
    """Looks `name` up in the library (AttributeError when it is not there)
    and declares its signature."""
    function = getattr(lib, name)
    function.argtypes = argtypes
    function.restype = restype
    return function


_declare("QELTBLE_GetApiVersion", [], ctypes.c_char_p)
_declare("QELTBLE_GetLastErrorText", [], ctypes.c_char_p)
_declare("QELTBLE_StartScanning", [], ctypes.c_uint32)
_declare("QELTBLE_StopScanning", [], ctypes.c_uint32)
_declare("QELTBLE_RegisterDeviceDiscoveredCallback", [DeviceDiscoveredCallback], ctypes.c_int32)
_declare("QELTBLE_OpenDevice", [ctypes.c_char_p, ctypes.POINTER(QELTBLE_HANDLE)], ctypes.c_uint32)
_declare("QELTBLE_CloseDevice", [ctypes.POINTER(QELTBLE_HANDLE)], ctypes.c_uint32)
_declare("QELTBLE_Shutdown", [], ctypes.c_uint32)
_declare("QELTBLE_RegisterDataAvailableCallback", [QELTBLE_HANDLE, DataAvailableCallback],
         ctypes.c_int32)
_declare("QELTBLE_GetDeviceInformation",
         [QELTBLE_HANDLE, ctypes.POINTER(QELTBLE_DEVICE_INFORMATION)], ctypes.c_uint32)

try:
    _declare("QELTBLE_RegisterConnectionStateCallback", [QELTBLE_HANDLE, ConnectionStateCallback],
             ctypes.c_int32)
    _HAS_CONNECTION_STATE_CB = True
except AttributeError:
    _HAS_CONNECTION_STATE_CB = False

try:
    _declare("QELTBLE_SendFrame",
             [QELTBLE_HANDLE, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint16,
              ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint8),
              ctypes.POINTER(ctypes.c_uint16), ctypes.c_uint32], ctypes.c_uint32)
    _declare("QELTBLE_SetActiveLayout",
             [QELTBLE_HANDLE, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint8, ctypes.c_bool,
              ctypes.c_uint16], ctypes.c_uint32)
    _HAS_RAVLO = True
except AttributeError:
    _HAS_RAVLO = False

# The largest payload a valid response frame carries.
_RESPONSE_PAYLOAD_MAX = 512
# Largest payload a request frame carries.
_REQUEST_PAYLOAD_MAX = 512

_SHUT_DOWN_MESSAGE = ("The BLE runtime was shut down in this process and cannot be started "
                      "again; scanning or opening a device needs a new process.")

# The samples' type: a dtype instance, which numpy takes without converting.
_FLOAT32 = np.dtype(np.float32)

# ctypes array types of one frame, by number of values; a stream has one or
# two widths, so this stays tiny.
_frame_types = {}

# Instances that hold an open device, closed at interpreter exit (see
# _close_open_devices).
_open_instances = weakref.WeakSet()

# True while the library may hold the discovery thunk: from start_scanning()
# until a stop_scanning() that deregistered it. Checked at interpreter exit.
_discovery_registered = False


def _unsigned(name, value, bits):
    """`value` as an int that fits an unsigned C integer of `bits` bits, or a
    TypeError or ValueError that names the argument."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    limit = (1 << bits) - 1
    if not 0 <= number <= limit:
        raise ValueError(f"{name} must be between 0 and {limit}, not {number}")
    return number


def _payload_bytes(payload):
    """The request payload as bytes: bytes-like objects as they are, any other
    iterable element by element, each element one byte value."""
    if isinstance(payload, (bytes, bytearray)):
        return bytes(payload)
    if isinstance(payload, (str, int)) or payload is None:
        raise TypeError("payload must be bytes, bytearray or a sequence of byte values, "
                        f"not {type(payload).__name__}")
    try:
        return bytes(list(payload))
    except TypeError as error:
        raise TypeError("payload must be bytes, bytearray or a sequence of byte values: "
                        f"{error}") from None
    except ValueError:
        raise ValueError("payload values must be between 0 and 255") from None


def _serial_bytes(serial):
    """The serial number as the NUL-terminated UTF-8 text the library takes."""
    if not isinstance(serial, str):
        raise TypeError(f"serial must be a str, not {type(serial).__name__}")
    encoded = serial.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError("serial must not contain NUL characters")
    return encoded


class QeltBLEWrapper:
    """One opened amplifier; static methods for what concerns the process."""

    _dd_callback = None
    _dd_callback_internal = None
    _shut_down = False
    RAVLO_MAX_RESPONSE = 102

    def __init__(self, serial):
        """Opens the amplifier that advertises `serial` (its serial number) and
        reads its device information. Raises ValueError with the library's
        text when the open fails, RuntimeShutDown after shutdown()."""
        self._closed = True
        QeltBLEWrapper._check_runtime()
        self._data_callback = None
        self._conn_callback = None
        self._conn_callback_internal = None
        self._connected = True
        self._closed = False
        self.__hDevice = QELTBLE_HANDLE(0)
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_OpenDevice(_serial_bytes(serial), ctypes.byref(self.__hDevice)))
        _open_instances.add(self)
        self.__device_info = QELTBLE_DEVICE_INFORMATION()
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_GetDeviceInformation(self.__hDevice, ctypes.byref(self.__device_info)))
        self._data_callback_internal = DataAvailableCallback(self._data_callback_wrapper)
        if _HAS_CONNECTION_STATE_CB:
            self._conn_callback_internal = ConnectionStateCallback(self._conn_callback_wrapper)
            QeltBLEWrapper.__handle_error__(
                lib.QELTBLE_RegisterConnectionStateCallback(self.__hDevice,
                                                            self._conn_callback_internal))

    # Process-wide operations

    @staticmethod
    def get_api_version():
        """The native library's version text."""
        version = lib.QELTBLE_GetApiVersion()
        return "" if version is None else version.decode("utf-8")

    @staticmethod
    def start_scanning():
        """Starts discovery; the callable set with
        set_device_discovered_callback receives the whole list of serial
        numbers seen, on a library thread, whenever it grows."""
        QeltBLEWrapper._check_runtime()
        if QeltBLEWrapper._dd_callback is None:
            raise ValueError("No device discovered callback set.")
        global _discovery_registered
        _discovery_registered = True
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_RegisterDeviceDiscoveredCallback(QeltBLEWrapper._dd_callback_internal))
        QeltBLEWrapper.__handle_error__(lib.QELTBLE_StartScanning())

    @staticmethod
    def stop_scanning():
        """Stops discovery and the discovery reports."""
        QeltBLEWrapper._check_runtime()
        QeltBLEWrapper.__handle_error__(lib.QELTBLE_StopScanning())
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_RegisterDeviceDiscoveredCallback(_NO_DEVICE_DISCOVERED_CALLBACK))
        global _discovery_registered
        _discovery_registered = False

    @staticmethod
    def shutdown():
        """Closes every open device and ends scanning for the rest of the
        process. Afterwards scanning and opening raise RuntimeShutDown."""
        if not QeltBLEWrapper._shut_down:
            QeltBLEWrapper._shut_down = True
            lib.QELTBLE_Shutdown()

    @staticmethod
    def set_device_discovered_callback(callback):
        """Sets the callable that receives the list of discovered serial
        numbers (one positional argument, a list of str); None for none."""
        QeltBLEWrapper._dd_callback = callback
        if QeltBLEWrapper._dd_callback_internal is None:
            QeltBLEWrapper._dd_callback_internal = DeviceDiscoveredCallback(
                QeltBLEWrapper._dd_callback_wrapper)

    @staticmethod
    def __handle_error__(errorCode):
        """None when `errorCode` is the success code; otherwise raises
        ValueError with the calling thread's last error text."""
        from qelt_ble.amplifier import Amplifier
        if errorCode == Amplifier.Error.NONE.value:
            return None
        raise ValueError(lib.QELTBLE_GetLastErrorText().decode("utf-8"))

    @staticmethod
    def _check_runtime():
        if QeltBLEWrapper._shut_down:
            from qelt_ble.exceptions import RuntimeShutDown
            raise RuntimeShutDown(_SHUT_DOWN_MESSAGE)

    @staticmethod
    def _dd_callback_wrapper(devices, num_dev):
        # Runs on the scanner's callback thread; the slots are the library's
        # and valid only during this call.
        slots = ctypes.string_at(devices, num_dev * QELTBLE_DEVICENAME_LENGTH_MAX) if num_dev else b""
        device_list = []
        for index in range(num_dev):
            slot = slots[index * QELTBLE_DEVICENAME_LENGTH_MAX:
                         (index + 1) * QELTBLE_DEVICENAME_LENGTH_MAX]
            device_list.append(slot.split(b"\0", 1)[0].decode("utf-8"))
        callback = QeltBLEWrapper._dd_callback
        if callback is not None:
            callback(device_list)

    # Streaming

    def start(self):
        """Starts the sample stream into the data callable."""
        QeltBLEWrapper._check_runtime()
        if self._data_callback is None:
            raise ValueError("No data callback set.")
        # After close() the thunk is gone and the handle is 0: the library
        # then answers for the handle, handed a null callback.
        thunk = self._data_callback_internal
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_RegisterDataAvailableCallback(
                self.__hDevice, _NO_DATA_CALLBACK if thunk is None else thunk))

    def stop(self):
        """Stops the sample stream; start() may follow again."""
        if QeltBLEWrapper._shut_down:
            return
        try:
            lib.QELTBLE_RegisterDataAvailableCallback(self.__hDevice, _NO_DATA_CALLBACK)
        except Exception:
            pass

    def set_data_callback(self, callback):
        """Sets the callable that receives each frame as the keyword argument
        `data`, a float32 array of its own; None drops frames."""
        self._data_callback = callback

    def set_connection_state_callback(self, callback):
        """Sets the callable that receives each connection state as the
        keyword argument `state`: 1 link lost, 0 connected again."""
        self._conn_callback = callback

    def _data_callback_wrapper(self, hDevice, sample, sample_size):
        # Runs on the device's thread; the library reuses the buffer behind
        # `sample` as soon as this returns, so the array is a copy.
        callback = self._data_callback
        if callback is None:
            return
        frame_type = _frame_types.get(sample_size)
        if frame_type is None:
            frame_type = _frame_types[sample_size] = ctypes.c_float * sample_size
        if sample_size:
            data = np.frombuffer(frame_type.from_address(sample), _FLOAT32).copy()
        else:
            data = np.empty(0, _FLOAT32)
        callback(data=data)

    def _conn_callback_wrapper(self, hDevice, state):
        try:
            self._connected = state == 0
            callback = self._conn_callback
            if callback is not None:
                callback(state=int(state))
        except Exception:
            pass

    # Commands

    def set_active_layout(self, channel_count, samples_per_payload, bytes_per_channel,
                          little_endian, sampling_rate):
        """Sets the sample layout the host decodes for this amplifier and
        reads the device information again."""
        QeltBLEWrapper._check_runtime()
        if not _HAS_RAVLO:
            raise RuntimeError("this native qeltble has no QELTBLE_SetActiveLayout; "
                               "Ravlo devices need 1.24.1.0 or newer")
        arguments = (_unsigned("channel_count", channel_count, 8),
                     _unsigned("samples_per_payload", samples_per_payload, 16),
                     _unsigned("bytes_per_channel", bytes_per_channel, 8),
                     bool(little_endian),
                     _unsigned("sampling_rate", sampling_rate, 16))
        QeltBLEWrapper.__handle_error__(lib.QELTBLE_SetActiveLayout(self.__hDevice, *arguments))
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_GetDeviceInformation(self.__hDevice, ctypes.byref(self.__device_info)))

    def send_frame(self, cmd, payload=b"", timeout_ms=5000):
        """Sends one command frame and returns (status, response payload).

        The whole response payload is returned, up to the 512 bytes a valid
        response frame can carry; responses of up to RAVLO_MAX_RESPONSE bytes
        are returned exactly as they always were."""
        QeltBLEWrapper._check_runtime()
        if not _HAS_RAVLO:
            raise RuntimeError("this native qeltble has no QELTBLE_SendFrame; "
                               "Ravlo devices need 1.24.1.0 or newer")
        command = _unsigned("cmd", cmd, 8)
        timeout = _unsigned("timeout_ms", timeout_ms, 32)
        data = _payload_bytes(payload)
        if len(data) > _REQUEST_PAYLOAD_MAX:
            raise ValueError("SendFrame: payload too large")
        capacity = max(self.RAVLO_MAX_RESPONSE, _RESPONSE_PAYLOAD_MAX)
        buffer = (ctypes.c_uint8 * capacity)()
        length = ctypes.c_uint16(capacity)
        status = ctypes.c_uint8(0)
        request = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
        QeltBLEWrapper.__handle_error__(
            lib.QELTBLE_SendFrame(self.__hDevice, command, request, len(data),
                                  ctypes.byref(status), buffer, ctypes.byref(length), timeout))
        return status.value, bytes(buffer[:length.value])

    # Closing

    def close(self):
        """Closes the device; further calls do nothing. Never raises because
        of the library."""
        if self._closed:
            return
        if QeltBLEWrapper._shut_down:
            self._release()
            return
        try:
            if _HAS_CONNECTION_STATE_CB:
                lib.QELTBLE_RegisterConnectionStateCallback(self.__hDevice,
                                                            _NO_CONNECTION_STATE_CALLBACK)
        except Exception:
            pass
        try:
            self.stop()
        except Exception:
            pass
        try:
            lib.QELTBLE_CloseDevice(ctypes.byref(self.__hDevice))
        except Exception:
            pass
        self._release()

    def _release(self):
        self._data_callback = None
        self._data_callback_internal = None
        self._conn_callback = None
        self._conn_callback_internal = None
        self._connected = False
        self._closed = True
        self.__hDevice = QELTBLE_HANDLE(0)
        _open_instances.discard(self)

    def __del__(self):
        self.close()

    # Properties: the cached record and the instance's state; no native call

    @property
    def connected(self):
        return self._connected

    @property
    def supports_ravlo(self):
        return _HAS_RAVLO

    @property
    def handle(self):
        return self.__hDevice.value

    @property
    def model_number(self):
        return self.__device_info.modelNumber.decode("utf-8")

    @property
    def serial_number(self):
        return self.__device_info.serialNumber.decode("utf-8")

    @property
    def firmware_version(self):
        return self.__device_info.firmwareRevision.decode("utf-8")

    @property
    def hardware_version(self):
        return self.__device_info.hardwareRevision.decode("utf-8")

    @property
    def manufacturer_name(self):
        return self.__device_info.manufacturerName.decode("utf-8")

    @property
    def channel_types(self):
        return [channel_type for channel_type in self.__device_info.channelTypes
                if channel_type != 0]

    @property
    def no_of_acquired_channels(self):
        return self.__device_info.numberOfAcquiredChannels

    @property
    def sampling_rate(self):
        return self.__device_info.samplingRate


def _close_open_devices():
    """Closes the devices still open when the interpreter exits, while library
    threads can still run their last callbacks; once the interpreter has begun
    to finalise, a callback could no longer complete and a device closed then
    would wait for it. A scan that may still report into Python is ended the
    same way, by the native shutdown, which waits for a report under way:
    deregistering the callable alone would not wait for one."""
    for instance in list(_open_instances):
        instance.close()
    if _discovery_registered:
        QeltBLEWrapper.shutdown()


atexit.register(_close_open_devices)
