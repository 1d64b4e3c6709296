// Physical ranges in the header's eight characters, and samples that come
// back from the file within half a step of the format's resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "SignalScale.h"

using namespace QeltTool;

namespace {

// What a reader computes from a digital sample, with the header's texts.
double Reconstruct(const SignalScale& scale, int32_t digital) {
    // Parses the header texts back, so only what the eight characters say counts, as it would for
    // any reader.
    const double physicalMin = std::strtod(HeaderNumberText(scale.physicalMin).c_str(), nullptr);
    const double physicalMax = std::strtod(HeaderNumberText(scale.physicalMax).c_str(), nullptr);
    // One digital step in physical units: the physical span divided by the digital span.
    const double step =
        (physicalMax - physicalMin) / (static_cast<double>(scale.digitalMax) - scale.digitalMin);
    return physicalMin + (digital - scale.digitalMin) * step;
}

// Raw 24-bit counts worth checking: the extremes, around zero, the simulated
// signal's range and a spread between.
std::vector<int32_t> RawCounts() {
    // The ends of the signed 24-bit range, the values around zero and the ends of the 16-bit
    // range.
    std::vector<int32_t> counts = {-8388608, -8388607, -1, 0, 1, 8388606, 8388607, -32768, 32767};
    // A stride of 65537 adds about 256 counts spread evenly across the range.
    for (int32_t c = -8388608; c < 8388607; c += 65537) {
        counts.push_back(c);
    }
    return counts;
}

TEST(HeaderNumberTest, TextIsWhatTheHeaderHolds) {
    // The shortest text, without trailing zeros or a decimal point when the value is whole.
    EXPECT_EQ(HeaderNumberText(0.0), "0");
    EXPECT_EQ(HeaderNumberText(-0.5), "-0.5");
    EXPECT_EQ(HeaderNumberText(187500.0), "187500");
    EXPECT_EQ(HeaderNumberText(8.390625), "8.390625");
    EXPECT_EQ(HeaderNumberText(-9999999.0), "-9999999");
    EXPECT_EQ(HeaderNumberText(16777215.0), "16777215");
}

TEST(HeaderNumberTest, LimitsMoveOutwardsToNumbersTheFieldHoldsExactly) {
    // 187499.98 rounds up to 187500, which fits the field exactly.
    EXPECT_EQ(HeaderLimit(187499.98, true), 187500.0);
    EXPECT_EQ(HeaderLimit(-187500.0, false), -187500.0);
    // 8.388607 goes up to 8.390625, which is 8 + 25/64 and fits in eight characters.
    EXPECT_EQ(HeaderLimit(8.388607, true), 8.390625);
    EXPECT_EQ(HeaderLimit(-8.388608, false), -8.40625);
    // Fractions need a power of two below the line to be exact; below 1 the
    // eight characters leave room for steps of 1/64 at the finest.
    EXPECT_EQ(HeaderLimit(0.3, true), 0.3125);
    EXPECT_EQ(HeaderLimit(-0.3, false), -0.3125);
    // Beyond what eight characters can say, the field's widest value.
    EXPECT_EQ(HeaderLimit(2e8, true), 99999999.0);
    EXPECT_EQ(HeaderLimit(-2e7, false), -9999999.0);
    // A sweep over signs and magnitudes: each limit fits in eight characters, parses back exactly,
    // lies on the requested side of the value and is within 1/16 or 0.4 percent of it.
    for (double mantissa : {1.0, 1.2345678, 3.3333333, 9.87654321}) {
        for (int exponent = -6; exponent <= 6; ++exponent) {
            for (double sign : {-1.0, 1.0}) {
                const double value = sign * mantissa * std::pow(10.0, exponent);
                for (bool up : {false, true}) {
                    const double limit = HeaderLimit(value, up);
                    const std::string text = HeaderNumberText(limit);
                    EXPECT_LE(text.size(), 8u) << value;
                    EXPECT_EQ(std::strtod(text.c_str(), nullptr), limit) << text;
                    EXPECT_TRUE(up ? limit >= value : limit <= value) << value;
                    EXPECT_LE(std::fabs(limit - value),
                              std::fmax(1.0 / 16, std::fabs(value) * 4e-3))
                        << value;
                }
            }
        }
    }
}

TEST(SignalScaleTest, EveryCountOfAScaledChannelSurvivesToTheFormatsResolution) {
    struct Case {
        float scale;
        SampleFormat format;
        // BDF stores every 24-bit count; EDF's 16 bits make each step 2^24 / 2^16 = 256 counts.
        double countsPerStep;
    };
    const Case cases[] = {
        {0.02235174f, SampleFormat::Bdf, 1.0}, {0.02235174f, SampleFormat::Edf, 256.0},
        {1.0f, SampleFormat::Bdf, 1.0},        {-0.5f, SampleFormat::Bdf, 1.0},
        {1e-6f, SampleFormat::Bdf, 1.0},       {0.125f, SampleFormat::Edf, 256.0},
    };
    for (const Case& c : cases) {
        const SignalScale scale = ScaledChannel(c.scale, c.format);
        const double resolution = scale.Resolution();
        EXPECT_NEAR(resolution / (std::fabs(c.scale) * c.countsPerStep), 1.0, 2e-3) << c.scale;
        uint64_t clipped = 0;
        for (int32_t count : RawCounts()) {
            // The value is computed in float and then widened, as a recorded sample would be.
            const double value = static_cast<double>(static_cast<float>(count) * c.scale);
            const double back = Reconstruct(scale, scale.Digital(value, clipped));
            EXPECT_LE(std::fabs(back - value), resolution / 2 * (1 + 1e-9))
                << "scale " << c.scale << " count " << count;
        }
        // The whole 24-bit range fits, so nothing is clipped.
        EXPECT_EQ(clipped, 0u) << c.scale;
    }
}

// With scale 1 in BDF the physical range is exactly the 24-bit range, so every digital value
// equals its count.
TEST(SignalScaleTest, RawCountsWithScaleOneAreStoredAsTheyAre) {
    const SignalScale scale = ScaledChannel(1.0f, SampleFormat::Bdf);
    EXPECT_EQ(HeaderNumberText(scale.physicalMin), "-8388608");
    EXPECT_EQ(HeaderNumberText(scale.physicalMax), "8388607");
    uint64_t clipped = 0;
    for (int32_t count : RawCounts()) {
        EXPECT_EQ(scale.Digital(count, clipped), count);
    }
}

TEST(SignalScaleTest, ValuesOutsideTheRangeAreClippedAndCounted) {
    // 2^23 counts of 100 units reach beyond the eight characters: the range
    // stops at what the header can say.
    const SignalScale wide = ScaledChannel(100.0f, SampleFormat::Bdf);
    // 8388607 * 100 = 838860700 exceeds this field maximum, so that value is clipped to
    // digitalMax.
    EXPECT_EQ(wide.physicalMax, 99999999.0);
    uint64_t clipped = 0;
    EXPECT_EQ(wide.Digital(8388607.0 * 100.0, clipped), wide.digitalMax);
    // NaN goes to digitalMin and also counts as clipped.
    EXPECT_EQ(wide.Digital(NAN, clipped), wide.digitalMin);
    EXPECT_EQ(clipped, 2u);
    // A zero scale still gets a non-empty range, and zero comes back within one step without
    // adding to `clipped`.
    const SignalScale zero = ScaledChannel(0.0f, SampleFormat::Edf);
    EXPECT_LT(zero.physicalMin, zero.physicalMax);
    EXPECT_NEAR(Reconstruct(zero, zero.Digital(0.0, clipped)), 0.0, zero.Resolution());
    EXPECT_EQ(clipped, 2u);
}

TEST(SignalScaleTest, CountersWrapAndBatteryLevelsAreExact) {
    uint64_t clipped = 0;
    const SignalScale bdf = Counter(SampleFormat::Bdf);
    for (double value : {0.0, 1.0, 16777215.0}) {
        EXPECT_EQ(Reconstruct(bdf, bdf.Digital(value, clipped)), value);
    }
    // BDF counters wrap modulo 2^24: 16777216 becomes 0, 16777218 becomes 2 and -1 becomes
    // 16777215.
    EXPECT_EQ(Reconstruct(bdf, bdf.Digital(16777216.0, clipped)), 0.0);
    EXPECT_EQ(Reconstruct(bdf, bdf.Digital(16777218.0, clipped)), 2.0);
    EXPECT_EQ(Reconstruct(bdf, bdf.Digital(-1.0, clipped)), 16777215.0);
    const SignalScale edf = Counter(SampleFormat::Edf);
    EXPECT_EQ(Reconstruct(edf, edf.Digital(65535.0, clipped)), 65535.0);
    // EDF counters wrap modulo 2^16, so 65537 becomes 1; wrapping never counts as clipping.
    EXPECT_EQ(Reconstruct(edf, edf.Digital(65537.0, clipped)), 1.0);
    const SignalScale battery = BatteryLevel();
    for (double level : {0.0, 87.0, 100.0, 255.0}) {
        EXPECT_EQ(Reconstruct(battery, battery.Digital(level, clipped)), level);
    }
    EXPECT_EQ(clipped, 0u);
    // Battery levels from 0 to 255 are exact; 300 is clipped to 255 and counted.
    EXPECT_EQ(battery.Digital(300.0, clipped), 255);
    EXPECT_EQ(clipped, 1u);
}

}  // namespace
