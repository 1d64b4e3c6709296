// How one recorded signal maps the library's float values to the digital
// samples of the file, and the physical range the header states for it.
//
// A reader turns a digital sample d back into
//   physicalMin + (d - digitalMin) * (physicalMax - physicalMin) / (digitalMax - digitalMin)
// with the physical limits as the header writes them: at most eight
// characters each. The limits are therefore chosen as numbers that those
// eight characters hold exactly (whole numbers, or fractions with a power of
// two below the line, such as 0.125), rounded outwards so that the range
// still covers every value the amplifier can send, and samples are digitised
// against exactly these limits. A value then comes back within half a step
// of the format's resolution.
#pragma once

#include <cstdint>
#include <string>

namespace QeltTool {

enum class SampleFormat {
    Bdf,  // 24-bit samples
    Edf,  // 16-bit samples
};

struct SignalScale {
    double physicalMin = 0.0;
    double physicalMax = 1.0;
    int32_t digitalMin = 0;
    int32_t digitalMax = 1;
    // Whole numbers modulo the size of the digital range (sample counters).
    bool wraps = false;

    // Physical units per digital step.
    double Resolution() const;
    // The digital sample for `value`; a value outside the range (or not a
    // number) is clamped and counted in `clipped`.
    int32_t Digital(double value, uint64_t& clipped) const;
};

// A channel whose samples are signed 24-bit counts times `scale` (what the
// library delivers): the whole range of those counts, in the format's
// resolution (every count in BDF, steps of 256 counts in EDF).
SignalScale ScaledChannel(float scale, SampleFormat format);

// A sample counter: whole numbers, kept modulo 2^24 (BDF) or 2^16 (EDF), so
// that every value survives exactly and the column wraps like a counter.
SignalScale Counter(SampleFormat format);

// The battery level in percent as the amplifier reports it: 0 to 255.
SignalScale BatteryLevel();

// `value` moved outwards (up when `up`, else down) to the nearest number the
// eight-character header field holds exactly; ±99999999 / -9999999 when the
// field cannot reach it.
double HeaderLimit(double value, bool up);

// `value` as the header writes it.
std::string HeaderNumberText(double value);

}  // namespace QeltTool
