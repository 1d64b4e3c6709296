"""AcquireNotify and AcquireWrite as BlueZ 5.66 hands them out (a
SOCK_SEQPACKET socket and the MTU; one message per notification or write
command; exclusive against notify sessions and WriteValue; closed with the
link), and org.bluez.Battery1, which BlueZ's battery plugin adds to a
connected device with a Battery service."""

import asyncio
import socket
import time

import dbus
import pytest
from bleak import BleakClient, BleakScanner

from plain_client import CHARACTERISTIC, DEVICE, Client, device_path, options
from test_command_channel import bluetoothctl_session, frame
from test_discovery import bluetoothctl

NUS = "CD-2345.67.89"
LEGACY = "AB-1234.56.78"
UART_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
UART_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"
BATTERY = "00002a19-0000-1000-8000-00805f9b34fb"
SMP = "da2e7828-fbce-4e01-ae9e-261174997c48"
NOT_CONNECTED = ("org.bluez.Error.Failed", "Not connected")


def acquire(client, path, method):
    fd, mtu = client.call(path, CHARACTERISTIC, method, options())
    sock = socket.socket(fileno=fd.take())
    sock.settimeout(5)
    return sock, mtu


def receive(sock, count):
    return [sock.recv(512) for _ in range(count)]


@pytest.mark.sim_options("--no-default-devices", "--disconnect-delay-ms", "100",
                         "--amplifier", NUS + ":nus", "--set", "remembered=yes",
                         "--set", "mtu=23")
def test_acquired_sockets_carry_commands_and_notifications(simulated_bluez, client):
    path = device_path(simulated_bluez, NUS)
    assert client.error_of(path + "/service0001/char0002", CHARACTERISTIC, "AcquireWrite",
                           options()) is not None
    client.connect(path)
    chars = client.characteristics(path)
    rx, tx = chars[UART_RX], chars[UART_TX]
    notify, mtu = acquire(client, tx, "AcquireNotify")
    assert mtu == 23
    write, mtu = acquire(client, rx, "AcquireWrite")
    assert mtu == 23
    assert client.wait_for(lambda: client.changes(tx, "NotifyAcquired") == [True]
                           and client.changes(rx, "WriteAcquired") == [True])

    other = Client()
    try:
        # Exclusive: against sessions, second acquisitions and WriteValue.
        acquired = ("org.bluez.Error.NotPermitted", "Notify acquired")
        assert other.error_of(tx, CHARACTERISTIC, "StartNotify") == acquired
        assert other.error_of(tx, CHARACTERISTIC, "AcquireNotify", options()) == acquired
        assert other.error_of(rx, CHARACTERISTIC, "AcquireWrite", options()) == (
            "org.bluez.Error.NotPermitted", "Write acquired")
        assert other.error_of(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                              options(type="command")) == (
            "org.bluez.Error.NotPermitted", "Write acquired")
        # A session refuses acquiring.
        battery = chars[BATTERY]
        other.call(battery, CHARACTERISTIC, "StartNotify")
        assert client.error_of(battery, CHARACTERISTIC, "AcquireNotify", options()) == (
            "org.bluez.Error.InProgress", "In Progress")

        # A request of 20 bytes is one write command; its answer of 21 bytes
        # comes as two notifications, one message each.
        payload = bytes(range(14))
        write.send(frame(0x21, payload))
        parts = receive(notify, 2)
        assert [len(part) for part in parts] == [20, 1]
        assert b"".join(parts) == frame(0x21, payload, status=0)
        # One longer than a packet cannot be sent: nothing arrives.
        write.send(frame(0x21, bytes(15)))
        write.send(frame(0x21, b"\x05"))
        assert b"".join(receive(notify, 1)) == frame(0x21, b"\x05", status=0)

        # Closing the socket ends the acquisition.
        write.close()
        assert client.wait_for(lambda: client.changes(rx, "WriteAcquired") == [True, False])
        other.call(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                   options(type="command"))
        # StopNotify ends a notify acquisition, whoever calls it.
        other.call(tx, CHARACTERISTIC, "StopNotify")
        assert notify.recv(512) == b""
        assert client.wait_for(lambda: client.changes(tx, "NotifyAcquired") == [True, False])
    finally:
        other.close()

    # The link takes the sockets with it; acquisitions do not come back.
    notify, _ = acquire(client, tx, "AcquireNotify")
    write, _ = acquire(client, rx, "AcquireWrite")
    client.call(path, DEVICE, "Disconnect")
    assert notify.recv(512) == b""
    assert write.recv(512) == b""
    assert client.wait_for(lambda: client.changes(tx, "NotifyAcquired")[-1:] == [False]
                           and client.changes(rx, "WriteAcquired")[-1:] == [False])
    assert client.error_of(tx, CHARACTERISTIC, "AcquireNotify", options()) == NOT_CONNECTED
    client.connect(path)
    assert not client.get(tx, CHARACTERISTIC, "NotifyAcquired")


@pytest.mark.sim_options("--no-default-devices", "--scan-interval-ms", "100",
                         "--disconnect-delay-ms", "100",
                         "--amplifier", NUS + ":nus",
                         "--amplifier", LEGACY, "--set", "missing-characteristics=" + SMP)
def test_bleak_acquires_the_mtu(simulated_bluez):
    async def session(name, expected):
        device = await BleakScanner.find_device_by_name(name, timeout=5)
        assert device is not None
        async with BleakClient(device, timeout=10) as bleak:
            # AcquireWrite where a characteristic takes write commands (the
            # UART's RX), else AcquireNotify (the battery level).
            await bleak._backend._acquire_mtu()
            assert bleak.mtu_size == 247
            char = bleak.services.get_characteristic(expected)
            await asyncio.sleep(0.3)
            # Bleak closed the socket at once: the characteristic is free.
            if "notify" in char.properties:
                levels = asyncio.Queue()
                await bleak.start_notify(char, lambda _, data: levels.put_nowait(bytes(data)))
                await bleak.stop_notify(char)
            else:
                await bleak.write_gatt_char(char, b"\x00", response=False)

    asyncio.run(session(NUS, UART_RX))
    asyncio.run(session(LEGACY, BATTERY))


@pytest.mark.sim_options("--no-default-devices", "--disconnect-delay-ms", "100",
                         "--battery-interval-ms", "100", "--amplifier", LEGACY,
                         "--set", "remembered=yes", "--set", "battery=87")
def test_the_battery_plugin_adds_battery1_while_connected(simulated_bluez, client):
    path = device_path(simulated_bluez, LEGACY)
    assert "org.bluez.Battery1" not in client.managed_objects()[path]
    client.connect(path)
    battery = "org.bluez.Battery1"
    added = lambda: [event for event in client.signals("InterfacesAdded")
                     if str(event.args[0]) == path and battery in event.args[1]]
    assert client.wait_for(added)
    assert added()[0].args[1][battery]["Percentage"] == 87
    assert client.get(path, battery, "Percentage") == 87
    # The plugin enabled notifications on its own: while the amplifier
    # streams it notifies its level, although no client has a session.
    chars = client.characteristics(path)
    assert not client.get(chars[BATTERY], CHARACTERISTIC, "Notifying")
    simulated_bluez.control("ConfigureAmplifier", "sa{sv}", LEGACY, {"battery": "64"})
    client.call(chars["b5211406-449f-4ba0-a651-b887924b81e8"], CHARACTERISTIC, "StartNotify")
    assert client.wait_for(lambda: client.changes(path, "Percentage")[-1:] == [64])
    assert client.changes(chars[BATTERY], "Value") == []
    output = bluetoothctl("info", path[-17:].replace("_", ":"))
    assert "Battery Percentage: 0x40 (64)" in output
    # Gone with the link.
    client.call(path, DEVICE, "Disconnect")
    assert client.wait_for(lambda: any(
        str(event.args[0]) == path and list(event.args[1]) == [battery]
        for event in client.signals("InterfacesRemoved")))
    assert battery not in client.managed_objects()[path]
