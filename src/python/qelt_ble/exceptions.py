"""Exceptions of the binding beyond the built-in ones.

Failures of native calls arrive as ``ValueError`` carrying the library's
last error text; ``RuntimeShutDown`` is raised by every operation that needs
the native runtime after ``QeltBLEWrapper.shutdown()``.
"""


class RuntimeShutDown(RuntimeError):
    """The native runtime was shut down in this process and cannot be started
    again; scanning or opening a device needs a new process."""
