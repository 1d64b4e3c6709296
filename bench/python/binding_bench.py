#!/usr/bin/env python3
"""Frames delivered into a Python callable through the binding, against a
floor measured in the same run: a bare ctypes callback (a Python function
called by ctypes with the raw arguments) invoked by the same native code.

The native side is the stand-in library of the binding's tests
(tests/python/stub/qeltble_stub.c): from a thread of its own it calls the
registered data callback once per frame, as fast as the callback returns,
as the library's device thread does. So the figures are the binding's own
cost per frame: taking the interpreter lock, the copy into a float32 array,
the call of the application's callable. Both receivers only count.

    binding_bench.py --stub LIBRARY [--frames N] [--repeat R] [--quick]

Prints, for frames of 9 and of 34 values, the rate and the CPU per frame
(user + system of the whole process) of each receiver, and the ratio of the
CPU per frame to the floor's, with the target: within 1.5 x the floor.
"""

import argparse
import ctypes
import os
import resource
import statistics
import sys
import time

TARGET = 1.5
WIDTHS = (9, 34)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(deliver, frames):
    """Runs one delivery of `frames` frames; returns (frames/s, CPU us/frame)."""
    cpu, wall = cpu_seconds(), time.perf_counter()
    deliver(frames)
    cpu, wall = cpu_seconds() - cpu, time.perf_counter() - wall
    return frames / wall, cpu / frames * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stub", required=True, help="the stand-in library")
    parser.add_argument("--frames", type=int, default=200000, help="frames per run")
    parser.add_argument("--repeat", type=int, default=5, help="runs per receiver")
    parser.add_argument("--quick", action="store_true", help="one short run per receiver")
    options = parser.parse_args()
    if options.quick:
        options.frames, options.repeat = 5000, 1

    os.environ["QELTBLE_LIBRARY"] = os.path.abspath(options.stub)
    from qelt_ble.lib import qelt_ble_wrapper as binding

    stub = ctypes.CDLL(binding.LIBPATH)
    stub.stub_repeat.argtypes = [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32,
                                 ctypes.c_uint32]
    stub.stub_repeat.restype = None

    count = [0]

    def bare(handle, sample, size):
        count[0] += 1

    def on_frame(data):
        count[0] += 1

    bare_thunk = binding.DataAvailableCallback(bare)
    device = binding.QeltBLEWrapper("BE-0000.00.00")
    device.set_data_callback(on_frame)

    print(f"{options.repeat} run(s) of {options.frames} frames per receiver and width, "
          f"in turns; medians")
    print(f"{'values':>6}  {'receiver':<22} {'frames/s':>11} {'CPU us/frame':>13}")
    ok = True
    for width in WIDTHS:
        frame = (ctypes.c_float * width)(*range(width))

        def with_floor(frames):
            binding.lib.QELTBLE_RegisterDataAvailableCallback(device.handle, bare_thunk)
            stub.stub_repeat(device.handle, frame, frames, width)

        def with_binding(frames):
            device.start()
            stub.stub_repeat(device.handle, frame, frames, width)

        measure(with_floor, min(options.frames, 2000))  # warm-up
        measure(with_binding, min(options.frames, 2000))
        floor, wrapped, ratios = [], [], []
        for _ in range(options.repeat):
            count[0] = 0
            floor.append(measure(with_floor, options.frames))
            wrapped.append(measure(with_binding, options.frames))
            if count[0] != 2 * options.frames:
                print(f"lost frames: {2 * options.frames - count[0]}", file=sys.stderr)
                return 1
            ratios.append(wrapped[-1][1] / floor[-1][1])
        for name, runs in (("bare ctypes (floor)", floor), ("QeltBLEWrapper", wrapped)):
            rate = statistics.median(run[0] for run in runs)
            cpu = statistics.median(run[1] for run in runs)
            print(f"{width:>6}  {name:<22} {rate:>11,.0f} {cpu:>13.2f}")
        ratio = statistics.median(ratios)
        met = ratio <= TARGET
        ok = ok and met
        print(f"{width:>6}  CPU per frame: {ratio:.2f} x the floor "
              f"(target: within {TARGET} x the floor: {'met' if met else 'missed'})")
    device.close()
    print("target met for all widths" if ok else "target missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
