"""Helpers of the binding's tests: a private bus with the simulator on it,
stand-in libraries built from stub/qeltble_stub.c, and Python snippets run in
processes of their own. Every daemon and child is ended by its PID, also when
a test fails."""

import os
import signal
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.bus

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUS_CONFIG = os.path.join(SOURCE_ROOT, "scripts", "private-bus.conf")
STUB_SOURCE = os.path.join(HERE, "stub", "qeltble_stub.c")
PYTHON = sys.executable


def stop_process(process, grace=5.0):
    """Ends a child by its PID: SIGTERM, then SIGKILL after `grace` seconds."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def wait_for(condition, timeout=20.0, interval=0.02):
    """Polls `condition` until it is true or `timeout` seconds have passed;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def _name_owned(connection, name):
    proxy = connection.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  introspect=False)
    return bool(proxy.NameHasOwner(name, dbus_interface="org.freedesktop.DBus"))


class SimulatedBlueZ:
    """A private dbus-daemon with qeltble-sim on it. While it lives,
    DBUS_SYSTEM_BUS_ADDRESS points at the bus, so the library (and every
    child process started meanwhile) talks to the simulator."""

    def __init__(self, options=()):
        simulator = os.environ.get("QELTBLE_SIM")
        if not simulator:
            raise RuntimeError("QELTBLE_SIM does not name the simulator binary")
        self.directory = tempfile.mkdtemp(prefix="qeltble-bus-")
        self.simulator = None
        self.connection = None
        self.previous = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + BUS_CONFIG,
             "--address=unix:path=" + os.path.join(self.directory, "bus"),
             "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.address = self.bus.stdout.readline().strip()
            if not self.address:
                raise RuntimeError("dbus-daemon did not start")
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
            self.simulator = subprocess.Popen([simulator] + list(options))
            self.connection = dbus.bus.BusConnection(self.address)
            if not wait_for(lambda: self.simulator.poll() is not None or (
                    _name_owned(self.connection, "org.bluez")
                    and _name_owned(self.connection, "org.qeltble.Simulator")), 10.0) \
                    or self.simulator.poll() is not None:
                raise RuntimeError("the simulator did not come up")
        except BaseException:
            self.close()
            raise

    def control(self, method, signature="", *args):
        """Calls a method of the simulator's control interface, e.g.
        control("AddAmplifier", "sa{sv}", "EF-3456.78.90", {"generation": "nus"})."""
        proxy = self.connection.get_object("org.qeltble.Simulator", "/org/qeltble/Simulator",
                                           introspect=False)
        return proxy.get_dbus_method(method, "org.qeltble.Simulator1")(*args, signature=signature)

    def add_amplifier(self, serial, **settings):
        """Adds an amplifier; settings use the simulator's keys with '_' for '-'."""
        config = {key.replace("_", "-"): str(value) for key, value in settings.items()}
        self.control("AddAmplifier", "sa{sv}", serial, dbus.Dictionary(config, signature="sv"))

    def counter(self, name):
        return int(self.control("GetCounters").get(name, 0))

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None
        if self.simulator is not None:
            stop_process(self.simulator)
        stop_process(self.bus)
        if self.previous is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.previous
        subprocess.run(["rm", "-rf", self.directory], check=False)


def build_stub(directory, *defines, name="libqeltble-stub.so"):
    """Builds the stand-in library with the given -D switches; returns its
    path."""
    path = os.path.join(directory, name)
    command = [os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-Wall", "-Werror",
               "-I", os.path.join(SOURCE_ROOT, "include")]
    command += ["-D" + define for define in defines]
    command += ["-o", path, STUB_SOURCE, "-lpthread"]
    subprocess.run(command, check=True)
    return path


def run_python(code, env=None, timeout=120):
    """Runs `code` with this interpreter in a process of its own (with the
    test process's environment plus `env`); returns the finished process with
    its text output. The child is ended by its PID if it overruns."""
    environment = dict(os.environ)
    environment.update(env or {})
    process = subprocess.Popen([PYTHON, "-c", code], env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop_process(process, grace=1.0)
        stdout, stderr = process.communicate()
        raise AssertionError(f"child overran {timeout} s:\n{stdout}\n{stderr}") from None
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def remove_tree(directory):
    subprocess.run(["rm", "-rf", directory], check=False)
