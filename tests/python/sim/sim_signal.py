"""The simulator's documented signal, and the frames the library makes of it."""

import numpy as np


def raw(channel, sample):
    """The raw value of channel `channel` (1-based id) at sample index `sample`."""
    return ((1000 * channel + (2 * channel + 1) * sample) % 65536) - 32768


# The legacy amplifier's default scale of its EEG channels.
LEGACY_SCALE = np.float32(0.02235174)


def legacy_frame(sample, eeg_channels, battery):
    """A received frame of a legacy amplifier: the EEG channels scaled, the
    rewritten counter (frames from 1), battery, validity."""
    values = [np.float32(raw(c, sample)) * LEGACY_SCALE for c in range(1, eeg_channels + 1)]
    return np.array(values + [sample + 1, battery, 1.0], dtype=np.float32)


def nus_frame(sample, channels, battery):
    """A received frame of a NUS amplifier: the raw counts, battery, validity."""
    values = [raw(c, sample) for c in range(1, channels + 1)]
    return np.array(values + [battery, 1.0], dtype=np.float32)
