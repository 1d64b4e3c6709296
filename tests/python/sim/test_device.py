"""Opening amplifiers of both generations through the binding: the cached
device information, scanning, closing."""

import threading

import pytest


def test_legacy_amplifier_properties(bluez, opened):
    bluez.add_amplifier("LA-0001.00.01", generation="legacy", channels=5,
                        channel_types="1,1,1,1,5", sampling_rate=500, battery=61,
                        model_number="Model \u00b5", firmware_revision="fw 2.0",
                        hardware_revision="hw C", manufacturer_name="Maker")
    device = opened("LA-0001.00.01")
    assert device.handle > 0 and device.connected
    assert device.supports_ravlo
    assert device.model_number == "Model \u00b5"
    assert device.serial_number == "LA-0001.00.01"
    assert (device.firmware_version, device.hardware_version, device.manufacturer_name) == (
        "fw 2.0", "hw C", "Maker")
    # Four EEG channels and the counter, then battery and validity.
    assert device.channel_types == [1, 1, 1, 1, 5, 4, 9]
    assert device.no_of_acquired_channels == 7
    assert device.sampling_rate == 500


def test_nus_amplifier_properties(bluez, opened):
    bluez.add_amplifier("NA-0001.00.01", generation="nus")
    device = opened("NA-0001.00.01")
    assert device.serial_number == "NA-0001.00.01"
    # Until a layout is set: the host's default of one channel at 256 Hz.
    assert device.channel_types == [1, 4, 9]
    assert (device.no_of_acquired_channels, device.sampling_rate) == (3, 256)


def test_close_twice_and_after_close(bluez, wrapper):
    bluez.add_amplifier("LA-0002.00.01", generation="legacy")
    device = wrapper("LA-0002.00.01")
    handle = device.handle
    device.close()
    device.close()
    assert device.handle == 0 and not device.connected
    assert device.serial_number == "LA-0002.00.01"
    with pytest.raises(ValueError, match=r"^No data callback set\.$"):
        device.start()
    with pytest.raises(ValueError, match=r"^Invalid device handle\.$"):
        device.set_active_layout(1, 1, 3, False, 250)
    # Opened again: a new instance with a new handle.
    again = wrapper("LA-0002.00.01")
    assert again.handle > handle
    again.close()


def test_scanning_reports_the_amplifiers(bluez, wrapper):
    seen = []
    found = threading.Event()

    def on_devices(names):
        seen.append(names)
        if "SC-0001.00.01" in names:
            found.set()

    wrapper.set_device_discovered_callback(on_devices)
    try:
        wrapper.start_scanning()
        bluez.add_amplifier("SC-0001.00.01", generation="nus")
        assert found.wait(20)
        wrapper.stop_scanning()
    finally:
        wrapper.set_device_discovered_callback(None)
    assert all(isinstance(name, str) for names in seen for name in names)
    # Only names shaped as serial numbers are listed.
    assert "Galaxy Tab" not in seen[-1] and "AB-1234.56.78" in seen[-1]
