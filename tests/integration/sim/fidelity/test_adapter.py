"""The adapter and BlueZ's bus answers as clients meet them: pairing agents
making the adapter pairable, Connect while the adapter is off, and the texts
libdbus answers calls that nothing handles with."""

import dbus
import pytest

from plain_client import ADAPTER, DEVICE, device_path
from test_command_channel import bluetoothctl_session
from test_discovery import bluetoothctl

ADAPTER_INTERFACE = "org.bluez.Adapter1"
AGENT_MANAGER = "org.bluez.AgentManager1"
SERIAL = "AB-1234.56.78"
HEADSET = "/org/bluez/hci0/dev_38_18_4C_12_9E_05"


def test_the_first_agent_makes_the_adapter_pairable_and_the_last_ends_it(simulated_bluez,
                                                                         client):
    from plain_client import Client
    assert not client.get(ADAPTER, ADAPTER_INTERFACE, "Pairable")
    # bluetoothctl registers its agent in an interactive session only.
    assert "Pairable: no" in bluetoothctl("show")
    output = bluetoothctl_session(["show"])
    assert "Agent registered" in output and "Pairable: yes" in output
    # Its agent went with it.
    assert client.wait_for(lambda: client.changes(ADAPTER, "Pairable") == [True, False])
    client.events.clear()

    client.call("/org/bluez", AGENT_MANAGER, "RegisterAgent", dbus.ObjectPath("/test/agent"),
                "NoInputNoOutput")
    assert client.wait_for(lambda: client.changes(ADAPTER, "Pairable") == [True])
    other = Client()
    other.call("/org/bluez", AGENT_MANAGER, "RegisterAgent", dbus.ObjectPath("/test/agent"), "")
    assert client.error_of("/org/bluez", AGENT_MANAGER, "UnregisterAgent",
                           dbus.ObjectPath("/test/other")) == (
        "org.bluez.Error.DoesNotExist", "Does Not Exist")
    client.call("/org/bluez", AGENT_MANAGER, "UnregisterAgent", dbus.ObjectPath("/test/agent"))
    client.pump(0.2)
    assert client.get(ADAPTER, ADAPTER_INTERFACE, "Pairable")
    # The last agent leaves with its client.
    other.close()
    assert client.wait_for(lambda: client.changes(ADAPTER, "Pairable") == [True, False])


@pytest.mark.sim_options("--no-default-devices", "--amplifier", SERIAL, "--set",
                         "remembered=yes", "--adapter-off")
def test_connect_while_the_adapter_is_off_fails_as_bluez_does(simulated_bluez, client):
    path = device_path(simulated_bluez, SERIAL)
    # An LE connection cannot even create its socket.
    assert client.error_of(path, DEVICE, "Connect") == ("org.bluez.Error.Failed",
                                                         "Input/output error")
    output = bluetoothctl("connect", path[-17:].replace("_", ":"))
    assert "Failed to connect: org.bluez.Error.Failed Input/output error" in output
    assert not client.get(path, DEVICE, "Connected")


@pytest.mark.sim_options("--adapter-off")
def test_connect_to_a_bredr_device_while_the_adapter_is_off(simulated_bluez, client):
    assert client.error_of(HEADSET, DEVICE, "Connect") == (
        "org.bluez.Error.NotReady", "br-connection-adapter-not-powered")


def test_calls_nobody_handles_get_libdbus_texts(simulated_bluez, client):
    missing = "/org/bluez/hci0/dev_00_00_00_00_00_00"
    assert client.error_of(missing, DEVICE, "Connect") == (
        "org.freedesktop.DBus.Error.UnknownObject",
        'Method "Connect" with signature "" on interface "org.bluez.Device1" doesn\'t exist\n')
    assert client.error_of(ADAPTER, ADAPTER_INTERFACE, "StartScanning") == (
        "org.freedesktop.DBus.Error.UnknownMethod",
        'Method "StartScanning" with signature "" on interface "org.bluez.Adapter1" '
        "doesn't exist\n")
    assert client.error_of(ADAPTER, "org.freedesktop.DBus.Properties", "Get", "Powered") == (
        "org.freedesktop.DBus.Error.UnknownMethod",
        'Method "Get" with signature "s" on interface "org.freedesktop.DBus.Properties" '
        "doesn't exist\n")
    # libdbus answers Introspect where no object is, with the child nodes.
    introspect = "org.freedesktop.DBus.Introspectable"
    assert "<node>\n</node>\n" in client.call(missing, introspect, "Introspect")
    assert '<node name="bluez"/>' in client.call("/org", introspect, "Introspect")
