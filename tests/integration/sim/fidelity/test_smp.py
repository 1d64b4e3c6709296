"""The firmware management server as Bleak sees it: an SMP request written
without response to the SMP characteristic is answered in notifications of
at most MTU - 3 bytes, which Bleak delivers in order."""

import asyncio
import struct

import pytest
from bleak import BleakClient, BleakScanner

SMP = "da2e7828-fbce-4e01-ae9e-261174997c48"


def frame(operation, group, command, payload, sequence=5):
    return struct.pack(">BBHHBB", operation, 0, len(payload), group, sequence, command) + payload


async def exchange(client, request):
    received = bytearray()
    complete = asyncio.Event()

    def on_value(_, data):
        received.extend(data)
        if len(received) >= 8 and len(received) >= 8 + struct.unpack(">H", received[2:4])[0]:
            complete.set()

    await client.start_notify(SMP, on_value)
    await client.write_gatt_char(SMP, request, response=False)
    await asyncio.wait_for(complete.wait(), timeout=5)
    await client.stop_notify(SMP)
    return bytes(received)


@pytest.mark.sim_options("--scan-interval-ms", "100", "--disconnect-delay-ms", "200",
                         "--amplifier", "AB-1234.56.78")
def test_bleak_echo_and_image_list(simulated_bluez):
    async def session():
        device = await BleakScanner.find_device_by_name("AB-1234.56.78", timeout=5)
        assert device is not None
        async with BleakClient(device, timeout=10) as client:
            smp = client.services.get_characteristic(SMP)
            assert "write-without-response" in smp.properties
            assert "notify" in smp.properties

            # Echo {"d": "bleak"} -> {"r": "bleak"}, header copied but the
            # operation (write response).
            answer = await exchange(client, frame(2, 0, 0, b"\xa1\x61d\x65bleak"))
            assert answer == frame(3, 0, 0, b"\xa1\x61r\x65bleak")

            # The image list names slot 0 with its version.
            answer = await exchange(client, frame(0, 1, 0, b"\xa0"))
            assert answer[0] == 1
            assert b"\x67version\x652.4.1" in answer
            assert b"\x64hash\x58\x20" in answer

    asyncio.run(session())
