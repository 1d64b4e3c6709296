"""Connecting: services, reads and notifications as Bleak sees them from the
simulator; the MTU property, which exists only while connected; and the GATT
objects leaving in BlueZ's order."""

import asyncio

import dbus
import pytest
from bleak import BleakClient, BleakScanner

from plain_client import ADAPTER, CHARACTERISTIC, DEVICE, PROPERTIES, device_path

DATA_SERVICE = "b5211405-449f-4ba0-a651-b887924b81e8"
SAMPLES = "b5211406-449f-4ba0-a651-b887924b81e8"
MODEL_NUMBER = "00002a24-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"


@pytest.mark.sim_options("--scan-interval-ms", "100", "--battery-interval-ms", "200",
                         "--disconnect-delay-ms", "200", "--amplifier", "AB-1234.56.78",
                         "--set", "battery=77", "--set", "model-number=QA-8L rev 3")
def test_bleak_connects_reads_and_gets_notifications(simulated_bluez):
    async def session():
        device = await BleakScanner.find_device_by_name("AB-1234.56.78", timeout=5)
        assert device is not None
        async with BleakClient(device, timeout=10) as client:
            uuids = {service.uuid for service in client.services}
            assert DATA_SERVICE in uuids
            assert "0000180a-0000-1000-8000-00805f9b34fb" in uuids
            assert "0000180f-0000-1000-8000-00805f9b34fb" in uuids
            samples = client.services.get_characteristic(SAMPLES)
            assert "notify" in samples.properties
            assert await client.read_gatt_char(MODEL_NUMBER) == b"QA-8L rev 3"
            assert await client.read_gatt_char(BATTERY_LEVEL) == bytearray([77])

            battery = asyncio.Queue()
            await client.start_notify(BATTERY_LEVEL,
                                      lambda _, data: battery.put_nowait(bytes(data)))
            # Battery notifications come while the amplifier streams.
            sample_count = 0

            def on_samples(_, data):
                nonlocal sample_count
                sample_count += 1

            await client.start_notify(SAMPLES, on_samples)
            level = await asyncio.wait_for(battery.get(), timeout=5)
            assert level == bytes([77])
            assert sample_count > 0
            await client.stop_notify(SAMPLES)
            await client.stop_notify(BATTERY_LEVEL)

    asyncio.run(session())


@pytest.mark.sim_options("--no-default-devices", "--disconnect-delay-ms", "100",
                         "--amplifier", "AB-1234.56.78", "--set", "remembered=yes")
def test_mtu_exists_only_while_connected(simulated_bluez, client):
    path = device_path(simulated_bluez, "AB-1234.56.78")
    client.connect(path)
    samples = client.characteristics(path)[SAMPLES]
    assert client.get(samples, CHARACTERISTIC, "MTU") == 247
    client.call(path, DEVICE, "Disconnect")
    assert client.error_of(samples, PROPERTIES, "Get", CHARACTERISTIC, "MTU") == (
        "org.freedesktop.DBus.Error.InvalidArgs", "No such property 'MTU'")
    assert "MTU" not in client.call(samples, PROPERTIES, "GetAll", CHARACTERISTIC)
    # Neither change is signalled.
    assert client.changes(samples, "MTU") == []


@pytest.mark.sim_options("--no-default-devices", "--amplifier", "AB-1234.56.78",
                         "--set", "remembered=yes")
def test_gatt_objects_leave_in_ascending_handles(simulated_bluez, client):
    path = device_path(simulated_bluez, "AB-1234.56.78")
    client.connect(path)
    client.call(ADAPTER, "org.bluez.Adapter1", "RemoveDevice", dbus.ObjectPath(path))
    assert client.wait_for(lambda: any(str(e.args[0]) == path and DEVICE in e.args[1]
                                       for e in client.signals("InterfacesRemoved")))
    removed = [str(e.args[0])[len(path) + 1:] for e in client.signals("InterfacesRemoved")
               if str(e.args[0]).startswith(path + "/")]
    # Service by service; in each, every characteristic after its
    # descriptors, the service last.
    services = [p for p in removed if "/" not in p]
    assert services == sorted(services) and len(services) == 6
    for service in services:
        inside = [p for p in removed if p.startswith(service + "/")]
        position = removed.index(service)
        assert all(removed.index(p) < position for p in inside)
    characteristics = [p for p in removed if p.count("/") == 1]
    assert characteristics == sorted(characteristics)
    for descriptor in (p for p in removed if p.count("/") == 2):
        assert removed.index(descriptor) < removed.index(descriptor.rsplit("/", 1)[0])
