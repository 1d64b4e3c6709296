#!/usr/bin/env python3
"""stream.py: finds an amplifier, opens it, prints its device information
and streams its samples for a while, with one line per second, through the
Python package qelt_ble.

    stream.py [--serial SERIAL] [--seconds N] [--scan-seconds N]
              [--plot FILE.png] [--plot-seconds N]

Without --serial it opens the first amplifier the scan finds. With --plot it
saves the last seconds of every channel as a picture (needs matplotlib).
Run it on a machine with BlueZ and an amplifier, or against the simulator:

    scripts/private-bus --sim -- python3 examples/stream.py --seconds 5
"""

import argparse
import collections
import sys
import threading
import time

from qelt_ble.lib.qelt_ble_wrapper import QeltBLEWrapper


def find_amplifier(seconds):
    """The first serial number the scan reports within `seconds`, or None."""
    names = []
    found = threading.Event()

    def on_devices(serials):
        # Each report carries every amplifier seen so far.
        if serials:
            names[:] = serials
            found.set()

    QeltBLEWrapper.set_device_discovered_callback(on_devices)
    QeltBLEWrapper.start_scanning()
    try:
        found.wait(seconds)
    finally:
        QeltBLEWrapper.stop_scanning()
        QeltBLEWrapper.set_device_discovered_callback(None)
    return names[0] if names else None


class Recorder:
    """Counts the frames (they arrive on a library thread) and keeps the
    most recent ones for the plot."""

    def __init__(self, keep):
        self.lock = threading.Lock()
        self.frames = 0
        self.synthesised = 0
        self.battery = None
        self.recent = collections.deque(maxlen=max(keep, 1))

    def on_frame(self, data):
        # data: the channels, then the battery level, then 1.0 for a received
        # frame or 0.0 for one synthesised to fill a gap.
        with self.lock:
            self.frames += 1
            self.synthesised += data[-1] == 0.0
            self.battery = data[-2]
            self.recent.append(data)

    def counts(self):
        with self.lock:
            return self.frames, self.synthesised, self.battery


def print_information(device):
    print(f"{device.manufacturer_name} {device.model_number}, serial {device.serial_number}")
    print(f"  firmware {device.firmware_version}, hardware {device.hardware_version}")
    print(f"  {device.no_of_acquired_channels} values per frame at {device.sampling_rate} Hz, "
          f"channel types {device.channel_types}")


def stream(device, seconds, recorder):
    states = {0: "connected", 1: "link lost, reconnecting"}
    device.set_data_callback(recorder.on_frame)
    device.set_connection_state_callback(
        lambda state: print(f"  connection: {states.get(state, state)}", flush=True))
    device.start()
    try:
        last_frames, last_synthesised = 0, 0
        for second in range(1, seconds + 1):
            time.sleep(1)
            frames, synthesised, battery = recorder.counts()
            battery_text = "-" if battery is None else f"{battery:.0f} %"
            print(f"{second:4d} s: {frames - last_frames:5d} frames/s, "
                  f"{synthesised - last_synthesised} synthesised, battery {battery_text}, "
                  f"{'connected' if device.connected else 'disconnected'}", flush=True)
            last_frames, last_synthesised = frames, synthesised
    finally:
        device.stop()


def plot(recorder, rate, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("--plot needs matplotlib (Debian: python3-matplotlib)", file=sys.stderr)
        return False
    import numpy as np
    with recorder.lock:
        frames = np.array(recorder.recent)
    if len(frames) == 0:
        print("nothing to plot: no frame arrived", file=sys.stderr)
        return False
    channels = frames.shape[1] - 2
    seconds = np.arange(len(frames)) / max(rate, 1)
    figure, axes = plt.subplots(channels, 1, sharex=True, squeeze=False,
                                figsize=(10, 1.2 + 1.3 * channels))
    for channel in range(channels):
        axis = axes[channel][0]
        axis.plot(seconds, frames[:, channel], linewidth=0.8)
        axis.set_ylabel(f"ch {channel + 1}")
    axes[-1][0].set_xlabel("seconds")
    figure.suptitle(f"last {len(frames)} frames")
    figure.tight_layout()
    figure.savefig(path)
    print(f"plot saved to {path}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--serial", help="serial number of the amplifier (default: scan)")
    parser.add_argument("--seconds", type=int, default=10, help="how long to stream")
    parser.add_argument("--scan-seconds", type=int, default=10, help="how long to scan")
    parser.add_argument("--plot", metavar="FILE.png", help="save a plot of the last seconds")
    parser.add_argument("--plot-seconds", type=int, default=5, help="seconds in the plot")
    options = parser.parse_args()

    print(f"qeltble {QeltBLEWrapper.get_api_version()}")
    serial = options.serial
    if serial is None:
        serial = find_amplifier(options.scan_seconds)
        if serial is None:
            print(f"no amplifier found in {options.scan_seconds} s", file=sys.stderr)
            return 1
    print(f"opening {serial}")
    try:
        device = QeltBLEWrapper(serial)
    except ValueError as error:
        print(f"could not open {serial}: {error}", file=sys.stderr)
        return 1
    try:
        print_information(device)
        recorder = Recorder(device.sampling_rate * options.plot_seconds)
        stream(device, options.seconds, recorder)
        if options.plot and not plot(recorder, device.sampling_rate, options.plot):
            return 1
    except KeyboardInterrupt:
        pass
    finally:
        device.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
