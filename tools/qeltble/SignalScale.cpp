// Physical ranges, header numbers and digitisation.
#include "SignalScale.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace QeltTool {

namespace {

// The character count of a header number field, which HeaderNumberText must not exceed.
constexpr std::size_t kHeaderField = 8;
// Eight digits for the upper limit; for the lower one, the minus sign plus seven digits.
constexpr double kHeaderMax = 99999999.0;
constexpr double kHeaderMin = -9999999.0;
// The finest step tried is 2^-kFinestPower: its decimals end within nine
// places, where the header's own number writer stops.
constexpr int kFinestPower = 9;
constexpr double kRawMin = -8388608.0;  // signed 24-bit counts
constexpr double kRawMax = 8388607.0;

int32_t DigitalMinOf(SampleFormat format) {
    // BDF stores 24-bit samples and EDF 16-bit ones, hence these digital limits.
    return format == SampleFormat::Bdf ? -8388608 : -32768;
}

int32_t DigitalMaxOf(SampleFormat format) {
    return format == SampleFormat::Bdf ? 8388607 : 32767;
}

}  // namespace

double SignalScale::Resolution() const {
    // The physical span per digital step. For Counter in EDF it is 65535 / 65535 = 1.
    return (physicalMax - physicalMin) / (static_cast<double>(digitalMax) - digitalMin);
}

int32_t SignalScale::Digital(double value, uint64_t& clipped) const {
    // NaN and infinities become digitalMin and are counted as clipped.
    if (!std::isfinite(value)) {
        ++clipped;
        return digitalMin;
    }
    if (wraps) {
        // The modulus is 65536 in EDF. With it, 70000 becomes 4464 and then 4464 - 32768 = -28304,
        // which a reader turns back into 0 + (−28304 + 32768) × 1 = 4464.
        const int64_t modulus = static_cast<int64_t>(digitalMax) - digitalMin + 1;
        const double rounded = std::nearbyint(value);
        // The limit keeps the rounded value below 2^53, where doubles are still whole numbers and
        // the conversion to int64_t stays in range.
        if (std::fabs(rounded) > 9.0e15) {
            ++clipped;
            return digitalMin;
        }
        int64_t remainder = static_cast<int64_t>(rounded) % modulus;
        // C++ % keeps the sign of the dividend, so -1 gives -1 and then 65535, which is stored as
        // digital 32767.
        if (remainder < 0) {
            remainder += modulus;
        }
        return static_cast<int32_t>(remainder + digitalMin);
    }
    // physicalMin maps to digitalMin and physicalMax to digitalMax; values in between are rounded
    // to the nearest step.
    const double position = (value - physicalMin) / Resolution() + digitalMin;
    const double rounded = std::nearbyint(position);
    if (rounded < digitalMin) {
        ++clipped;
        return digitalMin;
    }
    if (rounded > digitalMax) {
        ++clipped;
        return digitalMax;
    }
    return static_cast<int32_t>(rounded);
}

SignalScale ScaledChannel(float scale, SampleFormat format) {
    SignalScale result;
    result.digitalMin = DigitalMinOf(format);
    result.digitalMax = DigitalMaxOf(format);
    // The raw count range times the scale is the physical range the channel can reach.
    const double factor = scale;
    if (!std::isfinite(factor) || factor == 0.0) {
        // Every value is 0 (or meaningless): any range will do.
        result.physicalMin = -1.0;
        result.physicalMax = 1.0;
        return result;
    }
    // fmin and fmax keep low below high when the scale is negative.
    const double low = std::fmin(kRawMin * factor, kRawMax * factor);
    const double high = std::fmax(kRawMin * factor, kRawMax * factor);
    result.physicalMin = HeaderLimit(low, false);
    // With scale 0.5, high is 4194303.5, which needs nine characters, so it is rounded up to
    // 4194304; low, -4194304, fits as it is.
    result.physicalMax = HeaderLimit(high, true);
    // A zero physical span would make Resolution 0 and send every position in Digital to infinity.
    if (result.physicalMin >= result.physicalMax) {
        result.physicalMax = HeaderLimit(result.physicalMin + 1.0, true);
    }
    return result;
}

SignalScale Counter(SampleFormat format) {
    SignalScale result;
    result.digitalMin = DigitalMinOf(format);
    result.digitalMax = DigitalMaxOf(format);
    result.physicalMin = 0.0;
    // The physical span equals the digital span, so the resolution is 1 and digital d reads back
    // as d - digitalMin.
    result.physicalMax = static_cast<double>(result.digitalMax) - result.digitalMin;
    result.wraps = true;
    return result;
}

SignalScale BatteryLevel() {
    SignalScale result;
    result.digitalMin = 0;
    // Digital and physical ranges match, so every level from 0 to 255 is stored as it is.
    result.digitalMax = 255;
    result.physicalMin = 0.0;
    result.physicalMax = 255.0;
    return result;
}

double HeaderLimit(double value, bool up) {
    if (!std::isfinite(value)) {
        return up ? kHeaderMax : kHeaderMin;
    }
    // The finest step comes first. When its text exceeds eight characters, coarser steps follow,
    // down to whole numbers; 4194303.5 fails for every fractional step and becomes 4194304 at step
    // 1.
    for (int power = kFinestPower; power >= 0; --power) {
        const double step = std::ldexp(1.0, -power);
        double limit = (up ? std::ceil(value / step) : std::floor(value / step)) * step;
        if (limit == 0.0) {
            limit = 0.0;  // no negative zero
        }
        if (limit <= kHeaderMax && limit >= kHeaderMin &&
            HeaderNumberText(limit).size() <= kHeaderField) {
            return limit;
        }
    }
    // Reached only when no step gives a number within the header range; the value is then clamped
    // to that range.
    return up ? std::fmin(std::fmax(value, kHeaderMin), kHeaderMax)
              : std::fmax(std::fmin(value, kHeaderMax), kHeaderMin);
}

std::string HeaderNumberText(double value) {
    const bool negative = value < 0.0;
    const double magnitude = std::fabs(value);
    const double whole = std::floor(magnitude);
    // Nine decimals hold every step HeaderLimit uses exactly.
    long long fraction = std::llround((magnitude - whole) * 1e9);
    long long integer = static_cast<long long>(whole);
    // A fraction that rounds up to a full unit is carried: 2.9999999999 becomes 3 with no
    // decimals.
    if (fraction >= 1000000000LL) {
        fraction -= 1000000000LL;
        ++integer;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s%lld",
                  negative && (integer != 0 || fraction != 0) ? "-" : "", integer);
    std::string result = text;
    if (fraction != 0) {
        std::snprintf(text, sizeof text, "%09lld", fraction);
        std::string decimals = text;
        while (!decimals.empty() && decimals.back() == '0') {
            decimals.pop_back();
        }
        result += "." + decimals;
    }
    return result;
}

}  // namespace QeltTool
