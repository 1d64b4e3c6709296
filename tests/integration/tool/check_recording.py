#!/usr/bin/python3
"""Reads a recording of `qeltble record` with MNE, a reader independent of the
one that wrote it, and checks it against the simulated amplifier's signal.

The simulator sends, for channel c at sample index s (frames since its stream
started), the raw count ((1000*c + (2*c + 1)*s) mod 65536) - 32768, which the
library multiplies by the channel's scale; a counter channel counts frames
from 1. In the file, each stream restart (a "Reconnected" annotation) starts
s again from 0, and the frames of a "Synthesised" annotation repeat the frame
before them. Every EEG sample must come back within half a step of the
format's resolution, read from the file's own header; counters exactly.

Prints what it found; exits 1 with the reasons when something does not hold.
"""
import argparse
import re
import sys

import mne
import numpy as np


def header_signals(path):
    """Label, unit, resolution and offset of each signal, from the header."""
    with open(path, "rb") as f:
        fixed = f.read(256)
        count = int(fixed[252:256].decode("ascii"))
        raw = f.read(256 * count)

    def field(offset, width):
        return [raw[offset + i * width: offset + (i + 1) * width].decode("latin-1").strip()
                for i in range(count)]

    labels = field(0, 16)
    offset = 16 * count + 80 * count
    units = field(offset, 8)
    offset += 8 * count
    pmin = [float(v) for v in field(offset, 8)]
    pmax = [float(v) for v in field(offset + 8 * count, 8)]
    dmin = [float(v) for v in field(offset + 16 * count, 8)]
    dmax = [float(v) for v in field(offset + 24 * count, 8)]
    signals = {}
    for i, label in enumerate(labels):
        signals[label] = {"unit": units[i],
                          "resolution": (pmax[i] - pmin[i]) / (dmax[i] - dmin[i]),
                          "digital_range": dmax[i] - dmin[i] + 1}
    return signals


def simulated(channel, samples, scale):
    counts = ((1000 * channel + (2 * channel + 1) * samples) % 65536) - 32768
    return (counts.astype(np.float32) * np.float32(scale)).astype(np.float64)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--format", choices=["bdf", "edf"], required=True)
    parser.add_argument("--eeg", type=int, required=True, help="EEG channels")
    parser.add_argument("--scale", type=float, required=True)
    parser.add_argument("--counter", action="store_true", help="a counter follows the EEG channels")
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--seconds", type=int, help="exact duration")
    parser.add_argument("--min-seconds", type=int, help="least duration")
    parser.add_argument("--expect", action="append", default=[],
                        help="a regular expression some annotation must match")
    parser.add_argument("--no-annotations", action="store_true")
    args = parser.parse_args()

    reader = mne.io.read_raw_bdf if args.format == "bdf" else mne.io.read_raw_edf
    raw = reader(args.path, preload=True, verbose="error")
    problems = []

    labels = [f"EEG {c}" for c in range(1, args.eeg + 1)]
    if args.counter:
        labels.append(f"Counter {args.eeg + 1}")
    labels.append("Battery")
    print("channels:", raw.ch_names)
    if raw.ch_names != labels:
        problems.append(f"channels {raw.ch_names}, expected {labels}")
    print("rate:", raw.info["sfreq"], "frames:", raw.n_times)
    if raw.info["sfreq"] != args.rate:
        problems.append(f"rate {raw.info['sfreq']}, expected {args.rate}")
    if args.seconds is not None and raw.n_times != args.seconds * args.rate:
        problems.append(f"{raw.n_times} frames, expected {args.seconds * args.rate}")
    if args.min_seconds is not None and (raw.n_times < args.min_seconds * args.rate
                                         or raw.n_times % args.rate != 0):
        problems.append(f"{raw.n_times} frames, expected whole seconds, at least {args.min_seconds}")

    annotations = list(zip(raw.annotations.onset, raw.annotations.duration,
                           raw.annotations.description))
    for onset, duration, text in annotations:
        print(f"annotation: {onset:.4f} s +{duration:.4f} s {text}")
    for pattern in args.expect:
        if not any(re.search(pattern, text) for _, _, text in annotations):
            problems.append(f"no annotation matches {pattern!r}")
    if args.no_annotations and annotations:
        problems.append("annotations where none were expected")

    frames = raw.n_times
    restarts = sorted(int(round(onset * args.rate)) for onset, _, text in annotations
                      if text.startswith("Reconnected"))
    stream_index = np.arange(frames)
    for start in restarts:
        stream_index[start:] = np.arange(frames - start)
    synthesised = np.zeros(frames, dtype=bool)
    for onset, duration, text in annotations:
        if text.startswith("Synthesised"):
            first = int(round(onset * args.rate))
            synthesised[first:int(round((onset + duration) * args.rate))] = True

    signals = header_signals(args.path)
    data = raw.get_data()
    for c in range(1, args.eeg + 1):
        label = f"EEG {c}"
        if label not in raw.ch_names:
            continue
        signal = signals[label]
        values = data[raw.ch_names.index(label)] * (1e6 if signal["unit"] == "uV" else 1.0)
        expected = simulated(c, stream_index, args.scale)
        real = ~synthesised
        error = np.abs(values[real] - expected[real]).max(initial=0.0)
        limit = signal["resolution"] / 2 * (1 + 1e-6) + 1e-9
        print(f"{label}: largest error {error:.6g}, half a step {signal['resolution'] / 2:.6g}")
        if error > limit:
            problems.append(f"{label} differs from the simulated signal by {error}")
        # A synthesised frame repeats the last frame before its gap.
        for index in np.flatnonzero(synthesised):
            before = index - 1
            while before >= 0 and synthesised[before]:
                before -= 1
            if before >= 0 and values[index] != values[before]:
                problems.append(f"{label}: synthesised frame {index} does not repeat frame {before}")
                break
    if args.counter:
        label = f"Counter {args.eeg + 1}"
        counter = data[raw.ch_names.index(label)]
        expected = (stream_index + 1) % signals[label]["digital_range"]
        wrong = np.flatnonzero(np.abs(counter - expected) > 1e-6)
        print(f"{label}: {len(wrong)} frames off")
        if len(wrong):
            problems.append(f"{label} is {counter[wrong[0]]} at frame {wrong[0]}, "
                            f"expected {expected[wrong[0]]}")
    battery = data[raw.ch_names.index("Battery")] if "Battery" in raw.ch_names else np.zeros(0)
    if np.any((battery < 0) | (battery > 100) | (battery != np.round(battery))):
        problems.append("battery levels outside 0..100 %")

    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print("OK")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
