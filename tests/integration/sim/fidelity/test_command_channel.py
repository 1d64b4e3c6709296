"""The command channel of a NUS amplifier as real BlueZ clients use it, with
the link limits BlueZ meets: the MTU they read, answers split into packets of
MTU - 3 bytes, write commands that do not fit refused, and write requests
that wait while another one is outstanding."""

import asyncio
import subprocess
import time

import pytest
from bleak import BleakClient, BleakScanner
from bleak.exc import BleakDBusError

SERIAL = "CD-2345.67.89"
UART_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"
UART_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"
LAYOUT_COMMAND = 0x4C


def crc16(data):
    """CRC-16/CCITT-FALSE."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def frame(command, payload, status=None):
    body = bytes([len(payload) >> 8, len(payload) & 0xFF, command])
    if status is not None:
        body += bytes([status])
    body += bytes(payload)
    checksum = crc16(body)
    return bytes([0xF0]) + body + bytes([checksum >> 8, checksum & 0xFF])


@pytest.mark.sim_options("--no-default-devices", "--scan-interval-ms", "100",
                         "--disconnect-delay-ms", "200", "--amplifier", SERIAL + ":nus",
                         "--set", "mtu=23", "--set", "connection-interval-ms=100")
def test_bleak_exchanges_commands_within_the_link_limits(simulated_bluez):
    async def session():
        device = await BleakScanner.find_device_by_name(SERIAL, timeout=5)
        assert device is not None
        async with BleakClient(device, timeout=10) as client:
            rx = client.services.get_characteristic(UART_RX)
            assert rx.max_write_without_response_size == 20

            received = asyncio.Queue()
            await client.start_notify(UART_TX, lambda _, data: received.put_nowait(bytes(data)))

            async def answer(length):
                parts = []
                while sum(len(part) for part in parts) < length:
                    parts.append(await asyncio.wait_for(received.get(), timeout=5))
                return parts

            # A 20-byte request fits one packet; its 21-byte answer does not.
            payload = bytes(range(14))
            await client.write_gatt_char(UART_RX, frame(0x21, payload), response=False)
            parts = await answer(21)
            assert [len(part) for part in parts] == [20, 1]
            assert b"".join(parts) == frame(0x21, payload, status=0)

            # The amplifier's layout command.
            layout = bytes([2, 0, 2, 4, 1, 0, 0])
            await client.write_gatt_char(UART_RX, frame(LAYOUT_COMMAND, layout), response=True)
            parts = await answer(14)
            assert b"".join(parts) == frame(LAYOUT_COMMAND, bytes([2, 0, 2, 4, 1, 1, 0]), 0)

            # A write command longer than a packet cannot be sent.
            with pytest.raises(BleakDBusError) as refused:
                await client.write_gatt_char(UART_RX, bytes(21), response=False)
            assert refused.value.dbus_error == "org.bluez.Error.Failed"

            # Two write requests at once: the second finds the first
            # outstanding for a connection interval, gets InProgress, and
            # Bleak tries again until it goes through.
            started = time.monotonic()
            await asyncio.gather(
                client.write_gatt_char(UART_RX, frame(0x21, b"\x01"), response=True),
                client.write_gatt_char(UART_RX, frame(0x21, b"\x02"), response=True))
            assert time.monotonic() - started >= 0.2
            parts = await answer(2 * 8)
            assert b"".join(parts) == frame(0x21, b"\x01", 0) + frame(0x21, b"\x02", 0)
            await client.stop_notify(UART_TX)

    asyncio.run(session())


def bluetoothctl_session(commands, pause=0.4):
    """Runs bluetoothctl with `commands` on its standard input, one every
    `pause` seconds (a command given as a number is a longer pause); returns
    its output without colours."""
    script = "".join(
        f"sleep {command}; " if isinstance(command, (int, float))
        else f"echo '{command}'; sleep {pause}; " for command in commands)
    result = subprocess.run(["sh", "-c", f"{{ {script} echo quit; }} | bluetoothctl"],
                            capture_output=True, text=True, timeout=60, check=False)
    return subprocess.run(["sed", r"s/\x1b\[[0-9;]*[mK]//g"], input=result.stdout,
                          capture_output=True, text=True, check=False).stdout


@pytest.mark.sim_options("--no-default-devices", "--scan-interval-ms", "100",
                         "--disconnect-delay-ms", "200", "--amplifier", SERIAL + ":nus",
                         "--set", "mtu=23", "--set", "remembered=yes")
def test_bluetoothctl_writes_commands_and_gets_the_answer(simulated_bluez):
    # A 20-byte request fits one packet; its 21-byte answer does not. It
    # comes late, so that the notify characteristic is selected again (only
    # the selected attribute's changes are shown).
    simulated_bluez.control("ScriptCommand", "sya{sv}", SERIAL, 0x21, {"latency-ms": 1500})
    request = frame(0x21, bytes(range(14)))
    answer = frame(0x21, bytes(range(14)), status=0)
    output = bluetoothctl_session([
        "connect C1:CA:B2:3A:0D:65", 1.5,
        "menu gatt",
        f"select-attribute {UART_TX}", "notify on",
        f"select-attribute {UART_RX}", "attribute-info",
        "write \"" + " ".join(["0x00"] * 21) + "\" 0 command",
        "write \"" + " ".join(f"0x{b:02x}" for b in request) + "\" 0 command",
        f"select-attribute {UART_TX}", 2,
    ])
    assert "Notify started" in output
    assert "MTU: 0x0017" in output
    # The answer arrives in two notifications of 20 and 1 bytes.
    values = [line for line in output.splitlines() if "Value:" in line]
    assert len(values) >= 2, output
    hexdump = " ".join(f"{b:02x}" for b in answer[:8])
    assert hexdump in output, output
    assert "Failed to write: org.bluez.Error.Failed" in output
