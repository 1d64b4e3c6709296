"""GATT operations that overlap, as BlueZ 5.66 carries them over a link
whose connection interval is long enough to see: one request at a time on
the bearer, one read and one write outstanding per attribute (a read at the
same offset joins the outstanding one, one at another offset or a second
write request is refused with InProgress), StartNotify answered with the
CCCD write's response, and requests that die with the link."""

import asyncio
import time

import dbus
import pytest
from bleak import BleakClient, BleakScanner

from plain_client import CHARACTERISTIC, DESCRIPTOR, DEVICE, device_path, options

LEGACY = "AB-1234.56.78"
NUS = "CD-2345.67.89"
MODEL = "00002a24-0000-1000-8000-00805f9b34fb"
SERIAL_NUMBER = "00002a25-0000-1000-8000-00805f9b34fb"
BATTERY = "00002a19-0000-1000-8000-00805f9b34fb"
UART_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
INTERVAL = 0.1
IN_PROGRESS = ("org.bluez.Error.InProgress", "In Progress")

SLOW_LINK = ["--no-default-devices", "--scan-interval-ms", "100", "--disconnect-delay-ms", "100",
             "--amplifier", LEGACY, "--set", "remembered=yes",
             "--set", "connection-interval-ms=100", "--set", "model-number=QA-8L",
             "--amplifier", NUS + ":nus", "--set", "remembered=yes",
             "--set", "connection-interval-ms=100"]


def connected(client, simulated_bluez, serial):
    path = device_path(simulated_bluez, serial)
    client.connect(path)
    return client.characteristics(path)


@pytest.mark.sim_options(*SLOW_LINK)
def test_reads_join_at_one_offset_and_are_refused_at_another(simulated_bluez, client):
    chars = connected(client, simulated_bluez, LEGACY)
    model = chars[MODEL]
    first = client.start(model, CHARACTERISTIC, "ReadValue", options())
    joined = client.start(model, CHARACTERISTIC, "ReadValue", options(offset=dbus.UInt16(0)))
    elsewhere = client.start(model, CHARACTERISTIC, "ReadValue", options(offset=dbus.UInt16(2)))
    assert client.wait_for(lambda: first.done and joined.done and elsewhere.done)
    assert elsewhere.error == IN_PROGRESS
    assert bytes(first.value) == bytes(joined.value) == b"QA-8L"
    # One read on air, one Value change.
    assert client.changes(model, "Value") == [dbus.Array(b"QA-8L", signature="y")]
    assert first.seconds >= INTERVAL

    # The same for the CCCD of the battery level.
    cccd = next(str(path) for path, interfaces in client.managed_objects().items()
                if str(path).startswith(chars[BATTERY] + "/") and DESCRIPTOR in interfaces)
    first = client.start(cccd, DESCRIPTOR, "ReadValue", options())
    elsewhere = client.start(cccd, DESCRIPTOR, "ReadValue", options(offset=dbus.UInt16(1)))
    assert client.wait_for(lambda: first.done and elsewhere.done)
    assert elsewhere.error == IN_PROGRESS
    assert len(first.value) == 2


@pytest.mark.sim_options(*SLOW_LINK)
def test_requests_wait_their_turn_on_the_bearer(simulated_bluez, client):
    chars = connected(client, simulated_bluez, LEGACY)
    # Different characteristics, so nothing is refused: the second read
    # waits for the first's response.
    first = client.start(chars[MODEL], CHARACTERISTIC, "ReadValue", options())
    second = client.start(chars[SERIAL_NUMBER], CHARACTERISTIC, "ReadValue", options())
    assert client.wait_for(lambda: first.done and second.done)
    assert first.error is None and second.error is None
    assert second.event.number > first.event.number
    assert second.seconds >= 2 * INTERVAL

    # StartNotify is answered with the response to its CCCD write; the
    # Notifying change comes first.
    start = client.start(chars[BATTERY], CHARACTERISTIC, "StartNotify")
    assert client.wait_for(lambda: start.done)
    assert start.error is None and start.seconds >= INTERVAL
    notifying = [event for event in client.signals("PropertiesChanged", chars[BATTERY])
                 if "Notifying" in event.args[1]]
    assert notifying and notifying[0].number < start.event.number


@pytest.mark.sim_options(*SLOW_LINK)
def test_a_write_request_outstanding_refuses_other_writes(simulated_bluez, client):
    rx = connected(client, simulated_bluez, NUS)[UART_RX]
    request = client.start(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                           options(type="request"))
    second = client.start(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                          options(type="request"))
    command = client.start(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                           options(type="command"))
    assert client.wait_for(lambda: request.done and second.done and command.done)
    assert request.error is None and request.seconds >= INTERVAL
    assert second.error == IN_PROGRESS
    assert command.error == IN_PROGRESS
    # Commands alone never wait for anything.
    commands = [client.start(rx, CHARACTERISTIC, "WriteValue", dbus.ByteArray(b"\x00"),
                             options(type="command")) for _ in range(5)]
    assert client.wait_for(lambda: all(c.done for c in commands))
    assert all(c.error is None for c in commands)


@pytest.mark.sim_options("--no-default-devices", "--scan-interval-ms", "100",
                         "--amplifier", LEGACY, "--set", "remembered=yes", "--set", "mtu=23",
                         "--set", "channels=3", "--set", "frames-per-notification=1",
                         "--set", "connection-interval-ms=100", "--set", "model-number=" + "M" * 300)
def test_requests_outstanding_when_the_link_drops_fail(simulated_bluez, client):
    path = device_path(simulated_bluez, LEGACY)
    chars = connected(client, simulated_bluez, LEGACY)
    # A long read of 300 bytes at MTU 23 takes 14 round trips.
    read = client.start(chars[MODEL], CHARACTERISTIC, "ReadValue", options())
    queued = client.start(chars[SERIAL_NUMBER], CHARACTERISTIC, "ReadValue", options())
    client.pump(0.3)
    simulated_bluez.control("SetAmplifierPower", "sb", LEGACY, False)
    assert client.wait_for(lambda: read.done and queued.done)
    lost = ("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e")
    assert read.error == lost
    assert queued.error == lost
    assert client.wait_for(lambda: not client.get(path, DEVICE, "Connected"))


@pytest.mark.sim_options(*SLOW_LINK)
def test_bleak_reads_and_writes_concurrently(simulated_bluez):
    async def session():
        device = await BleakScanner.find_device_by_name(NUS, timeout=5)
        assert device is not None
        async with BleakClient(device, timeout=10) as bleak:
            # Bleak retries what BlueZ refuses with InProgress.
            values = await asyncio.gather(*(bleak.read_gatt_char(uuid) for uuid in
                                            (MODEL, MODEL, SERIAL_NUMBER, BATTERY)))
            assert values[0] == values[1] == bytearray(b"QA-32N")
            assert values[2] == bytearray(NUS.encode())
            await asyncio.gather(*(bleak.write_gatt_char(UART_RX, b"\x00", response=True)
                                   for _ in range(3)))

    asyncio.run(session())


EATT_AMPLIFIER = ["--no-default-devices", "--amplifier", LEGACY, "--set", "remembered=yes",
                  "--set", "channels=3", "--set", "frames-per-notification=1",
                  "--set", "sampling-rate=500", "--set", "connection-interval-ms=50"]


@pytest.mark.parametrize("bearers", [
    pytest.param(1, marks=pytest.mark.sim_options(*EATT_AMPLIFIER)),
    pytest.param(3, marks=pytest.mark.sim_options(*EATT_AMPLIFIER, "--set", "eatt-channels=3")),
])
def test_notifications_arrive_reordered_over_several_bearers(simulated_bluez, client, bearers):
    samples = connected(client, simulated_bluez, LEGACY)[
        "b5211406-449f-4ba0-a651-b887924b81e8"]
    client.call(samples, CHARACTERISTIC, "StartNotify")
    assert client.wait_for(lambda: len(client.changes(samples, "Value")) >= 200)
    client.call(samples, CHARACTERISTIC, "StopNotify")
    # The last connection event's signals may still wait to be read, those
    # of its last bearer last: read until no more come.
    received = -1
    deadline = time.monotonic() + 10
    while received != len(client.changes(samples, "Value")) and time.monotonic() < deadline:
        received = len(client.changes(samples, "Value"))
        client.pump(0.3)
    # The counter channel (the third, 24 bits big-endian) numbers the
    # notifications the amplifier sent.
    counters = [int.from_bytes(bytes(value[6:9]), "big")
                for value in client.changes(samples, "Value")]
    steps = [b - a for a, b in zip(counters, counters[1:])]
    if bearers == 1:
        assert all(step == 1 for step in steps)
    else:
        # Ten notifications per connection event, spread over the bearers
        # and read bearer by bearer: out of order, none lost.
        assert any(step < 0 for step in steps)
        assert sorted(counters) == list(range(counters[0], counters[0] + len(counters)))
