// The signals of a recording, from the device information and the channel
// records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Failure.h"
#include "RecordingLayout.h"

using namespace QeltTool;

namespace {

// Copies `types.size()` bytes into channelTypes, so `types` must fit that field.
QELTBLE_DEVICE_INFORMATION Information(std::vector<uint8_t> types, uint16_t rate) {
    QELTBLE_DEVICE_INFORMATION info{};
    std::memcpy(info.channelTypes, types.data(), types.size());
    info.numberOfAcquiredChannels = static_cast<uint16_t>(types.size());
    info.samplingRate = rate;
    return info;
}

// Types 1, 1, 5, 4 and 9 give two EEG channels, the counter at column 2, the battery at column 3
// and validity at column 4; validity makes no signal, so five columns give four.
TEST(RecordingLayoutTest, LegacyAmplifierGivesEegChannelsACounterAndTheBattery) {
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels = {
        {1, 1, 1, 0.02235174f}, {2, 1, 2, 0.02235174f}, {3, 5, 3, 1.0f}};
    const RecordingLayout layout =
        DescribeRecording(Information({1, 1, 5, 4, 9}, 500), channels, SampleFormat::Bdf);
    ASSERT_EQ(layout.signals.size(), 4u);
    EXPECT_EQ(layout.samplingRate, 500u);
    EXPECT_EQ(layout.frameWidth, 5u);
    EXPECT_EQ(layout.validityColumn, 4u);
    EXPECT_EQ(layout.counterColumn, 2u);
    EXPECT_EQ(layout.signals[0].label, "EEG 1");
    EXPECT_EQ(layout.signals[0].unit, "uV");
    // The transducer text records the channel type and scale, since the label alone does not.
    EXPECT_EQ(layout.signals[0].transducer, "channel type 1, scale 0.02235174");
    EXPECT_NEAR(layout.signals[1].scale.Resolution(), 0.02235174, 1e-7);
    EXPECT_EQ(layout.signals[2].label, "Counter 3");
    EXPECT_TRUE(layout.signals[2].scale.wraps);
    EXPECT_EQ(layout.signals[3].label, "Battery");
    EXPECT_EQ(layout.signals[3].unit, "%");
    EXPECT_EQ(layout.signals[3].column, 3u);
}

// Scale 1 means unscaled values, so EEG 1 gets no unit; type 7, otherwise unrecognised, is named
// `Channel 3` without a unit.
TEST(RecordingLayoutTest, UnscaledAndUnknownChannelsCarryNoUnit) {
    // Channel 2 has no record: its column keeps the device information's type
    // and the library's unscaled values.
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels = {{1, 1, 1, 1.0f}, {3, 7, 3, 2.0f}};
    const RecordingLayout layout =
        DescribeRecording(Information({1, 6, 7, 4, 9}, 256), channels, SampleFormat::Edf);
    ASSERT_EQ(layout.signals.size(), 4u);
    EXPECT_EQ(layout.signals[0].label, "EEG 1");
    EXPECT_EQ(layout.signals[0].unit, "");
    EXPECT_EQ(layout.signals[1].label, "Channel 2");
    EXPECT_EQ(layout.signals[1].transducer, "channel type 6, scale 1");
    EXPECT_EQ(layout.signals[2].label, "Channel 3");
    EXPECT_EQ(layout.signals[2].unit, "");
    // No column has type 5, so there is no counter.
    EXPECT_FALSE(layout.counterColumn);
}

// A rate of 0, or channels that are only battery and validity, leave nothing to record, and
// DescribeRecording throws Failure.
TEST(RecordingLayoutTest, AmplifiersWithoutRateOrChannelsCannotBeRecorded) {
    EXPECT_THROW(DescribeRecording(Information({1, 4, 9}, 0), {}, SampleFormat::Bdf), Failure);
    EXPECT_THROW(DescribeRecording(Information({4, 9}, 256), {}, SampleFormat::Bdf), Failure);
}

}  // namespace
