"""A plain D-Bus client of BlueZ for the fidelity tests: python3-dbus on a
GLib main loop, with blocking and overlapping (asynchronous) calls, and a
record of every signal org.bluez sends and every reply, in the order they
arrive."""

import os
import time

import dbus
import dbus.bus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
DESCRIPTOR = "org.bluez.GattDescriptor1"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


def options(**entries):
    """An a{sv} options dictionary (ReadValue, WriteValue, Acquire*)."""
    return dbus.Dictionary(entries, signature="sv")


class Event:
    """A signal or the answer to an asynchronous call, numbered in the
    order of arrival."""

    def __init__(self, number, kind, path="", member="", args=(), error=None):
        self.number = number
        self.kind = kind
        self.path = path
        self.member = member
        self.args = args
        self.error = error
        self.time = time.monotonic()


class Pending:
    """An asynchronous call: done, and then either value or error (name,
    message)."""

    def __init__(self, client, label):
        self.client = client
        self.label = label
        self.done = False
        self.value = None
        self.error = None
        self.started = time.monotonic()
        self.event = None

    def _reply(self, *values):
        self.done = True
        self.value = values[0] if len(values) == 1 else values
        self.event = self.client._add("reply", member=self.label, args=values)

    def _error(self, error):
        self.done = True
        self.error = (error.get_dbus_name(), error.get_dbus_message())
        self.event = self.client._add("error", member=self.label, error=self.error)

    @property
    def seconds(self):
        return self.event.time - self.started


class Client:
    """One client (one unique bus name) of the simulated BlueZ."""

    def __init__(self):
        self.loop_context = GLib.MainContext.default()
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
                                          mainloop=DBusGMainLoop())
        self.events = []
        self.bus.add_signal_receiver(self._signal, bus_name=BLUEZ, path_keyword="path",
                                     member_keyword="member")

    def close(self):
        self.bus.close()

    def _add(self, kind, **fields):
        event = Event(len(self.events), kind, **fields)
        self.events.append(event)
        return event

    def _signal(self, *args, path=None, member=None):
        self._add("signal", path=path, member=member, args=args)

    def proxy(self, path, interface):
        return dbus.Interface(self.bus.get_object(BLUEZ, path, introspect=False), interface)

    def call(self, path, interface, member, *args):
        """A blocking call; returns the value or raises dbus.DBusException."""
        return self.proxy(path, interface).get_dbus_method(member)(*args)

    def error_of(self, path, interface, member, *args):
        """The (name, message) a blocking call fails with, None on success."""
        try:
            self.call(path, interface, member, *args)
        except dbus.DBusException as error:
            return (error.get_dbus_name(), error.get_dbus_message())
        return None

    def start(self, path, interface, member, *args):
        """Sends a call without waiting; the Pending fills in as the main
        loop runs (pump, wait_for)."""
        pending = Pending(self, f"{member} {path}")
        self.proxy(path, interface).get_dbus_method(member)(
            *args, reply_handler=pending._reply, error_handler=pending._error, timeout=30)
        return pending

    def get(self, path, interface, name):
        return self.call(path, PROPERTIES, "Get", interface, name)

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.loop_context.iteration(False)
            time.sleep(0.002)

    def wait_for(self, condition, timeout=10):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                return False
            self.loop_context.iteration(False)
            time.sleep(0.002)
        return True

    def signals(self, member, path=None):
        return [event for event in self.events
                if event.kind == "signal" and event.member == member
                and (path is None or event.path == path)]

    def changes(self, path, name):
        """Values of property `name` signalled on `path` (None where it was
        invalidated), in order."""
        values = []
        for event in self.signals("PropertiesChanged", path):
            changed, invalidated = event.args[1], event.args[2]
            if name in changed:
                values.append(changed[name])
            elif name in invalidated:
                values.append(None)
        return values

    def managed_objects(self):
        return self.call("/", OBJECT_MANAGER, "GetManagedObjects")

    def characteristics(self, device_path):
        """UUID -> characteristic path below the device."""
        return {str(interfaces[CHARACTERISTIC]["UUID"]): str(path)
                for path, interfaces in self.managed_objects().items()
                if str(path).startswith(device_path + "/") and CHARACTERISTIC in interfaces}

    def connect(self, device_path):
        self.call(device_path, DEVICE, "Connect")
        assert self.wait_for(lambda: self.get(device_path, DEVICE, "ServicesResolved"))


def device_path(simulated_bluez, serial):
    for name, path in simulated_bluez.control("ListAmplifiers", ""):
        if name == serial:
            return str(path)
    raise KeyError(serial)
