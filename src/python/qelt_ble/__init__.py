"""Python access to wireless EEG amplifiers over Bluetooth Low Energy.

The binding itself is the extension module ``qelt_ble.lib.qelt_ble_wrapper``
with the class ``QeltBLEWrapper``: importing it loads the native library
``libqeltble`` (see ``qelt_ble.lib.libpath`` for where it is looked for).
``qelt_ble.amplifier`` names the library's result codes and constants, and
``qelt_ble.exceptions`` the binding's own exceptions. Importing this package
loads nothing native.
"""

__version__ = "1.24.2.0"
