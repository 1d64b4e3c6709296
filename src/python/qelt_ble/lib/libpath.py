"""Where the binding finds the native library.

``LIBPATH`` is, in this order:

1. the environment variable ``QELTBLE_LIBRARY``, when it is set and not
   empty;
2. the library of the build or installation this package belongs to: the
   build writes its location into ``qelt_ble.lib._location``, relative to
   this folder, so an installed tree can be moved as a whole;
3. the system's library by its soname, ``libqeltble.so.1``, which the
   dynamic loader searches for in its usual places.
"""

import os

SONAME = "libqeltble.so.1"


def _bundled_library():
    """The library of the build or installation, or None."""
    try:
        from qelt_ble.lib._location import LIBRARY
    except ImportError:
        return None
    path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY))
    return path if os.path.isfile(path) else None


def find_library():
    """The path (or soname) of the native library to load."""
    configured = os.environ.get("QELTBLE_LIBRARY")
    if configured:
        return configured
    return _bundled_library() or SONAME


LIBPATH = find_library()
