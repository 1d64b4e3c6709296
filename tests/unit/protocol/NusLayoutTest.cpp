// The records that describe a NUS-generation amplifier's notifications.
#include <gtest/gtest.h>

#include "protocol/NusLayout.h"

using namespace Qelt::BLE;

TEST(NusLayout, EightChannelsOfFourFramesInThreeBytes) {
    // From 8 channels, 4 frames and 3 bytes per sample: payloadSize is 8 * 4 * 3 = 96 and
    // payloadConfigCount is 8 * 4 = 32 layout slots.
    const NusLayout records = MakeNusLayout(8, 4, 3, 250);
    const QELTBLE_AMPLIFIER_CONFIGURATION& a = records.amplifier;
    EXPECT_EQ(a.samplingRate, 250);
    EXPECT_EQ(a.channelCount, 8);
    EXPECT_EQ(a.auxValue, 7.5f);
    EXPECT_EQ(a.payloadSize, 96);
    EXPECT_EQ(a.channelConfigCount, 8);
    EXPECT_EQ(a.payloadConfigCount, 32);
    EXPECT_EQ(a.filterConfigCount, 0);

    ASSERT_EQ(records.channels.size(), 8u);
    for (const auto& [id, channel] : records.channels) {
        EXPECT_EQ(channel.channelId, id);
        EXPECT_EQ(channel.channelType, 1);
        EXPECT_EQ(channel.channelNumber, id);
        EXPECT_EQ(channel.scale, 1.0f);
    }
    // Frame after frame, channels ascending inside a frame.
    ASSERT_EQ(records.layout.size(), 32u);
    for (size_t slot = 0; slot < records.layout.size(); ++slot) {
        // Slot 9, for example, is channel 9 % 8 + 1 = 2 of frame 9 / 8 = 1; channel ids start at
        // 1, sample indices at 0.
        EXPECT_EQ(records.layout[slot].channelId, slot % 8 + 1) << slot;
        EXPECT_EQ(records.layout[slot].sampleIndex, slot / 8) << slot;
    }
}

TEST(NusLayout, CountsOfZeroAreOneAndTheCountsMustFitSixteenBits) {
    // Zero channels and zero frames are raised to one each, so the payload is a single 4-byte
    // sample in one slot.
    const NusLayout records = MakeNusLayout(0, 0, 4, 256);
    EXPECT_EQ(records.amplifier.channelConfigCount, 1);
    EXPECT_EQ(records.amplifier.payloadConfigCount, 1);
    EXPECT_EQ(records.amplifier.payloadSize, 4);
    ASSERT_EQ(records.layout.size(), 1u);
    EXPECT_EQ(records.layout[0].channelId, 1);

    EXPECT_TRUE(NusLayoutFits(255, 64, 4));
    // 1 * 21845 * 3 = 65535 is exactly the largest size a 16-bit field holds, while 65535 frames
    // of 3 bytes give 196605 and are refused.
    EXPECT_TRUE(NusLayoutFits(1, 21845, 3));
    // 255 * 65 * 4 = 66300 bytes cannot be described in a 16-bit payload size.
    EXPECT_FALSE(NusLayoutFits(255, 65, 4));
    EXPECT_FALSE(NusLayoutFits(1, 65535, 3));
}
