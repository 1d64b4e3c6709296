"""Codes and constants of the native library, as Python enumerations.

``Amplifier.Error`` holds the result codes of the library's functions
(``NONE`` is success); ``Amplifier.State`` the values passed to a
connection-state callable; ``Amplifier.ChannelType`` the channel type codes
the library itself gives meaning to, as they appear in
``QeltBLEWrapper.channel_types``.
"""

import enum


class Amplifier:
    """Namespace of the library's codes."""

    class Error(enum.IntEnum):
        """Result codes of the native functions."""

        NONE = 0
        GENERAL = -1
        INVALID_HANDLE = 1
        BLUETOOTH_UNAVAILABLE = 2
        COMMUNICATION = 3
        INVALID_ARGUMENT = 4
        PAYLOAD_LAYOUT = -2

    class State(enum.IntEnum):
        """Connection states reported while a device is open."""

        CONNECTED = 0
        DISCONNECTED = 1

    class ChannelType(enum.IntEnum):
        """Channel type codes with a meaning of their own."""

        BATTERY = 4
        COUNTER = 5
        VALIDITY = 9
