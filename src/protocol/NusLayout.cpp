/*
 * Builds the host-side records that describe a NUS-generation amplifier's notifications, and
 * checks beforehand that a shape fits their 16-bit fields. NusLayoutFits is the precondition of
 * MakeNusLayout, which narrows its products to uint16_t without checking them again.
 */
#include "protocol/NusLayout.h"

#include <algorithm>
#include <limits>

namespace Qelt::BLE {

namespace {

// Carried in the amplifier record, never interpreted.
constexpr float kNusAuxValue = 7.5f;
constexpr uint8_t kEegChannelType = 1;
constexpr uint32_t kLargestCount = std::numeric_limits<uint16_t>::max();

}  // namespace

bool NusLayoutFits(uint8_t channelCount, uint16_t framesPerNotification, uint8_t bytesPerSample) {
    // Counts of 0 are raised to 1, as MakeNusLayout does. The product cannot overflow uint32_t
    // even at the extremes: 255 * 65535 * 255 is about 4.26e9. Example: 8 channels, 10 frames and
    // 3 bytes give 240 bytes, which fits.
    const uint32_t slots = static_cast<uint32_t>(std::max<uint8_t>(channelCount, 1)) *
                           std::max<uint16_t>(framesPerNotification, 1);
    return slots * std::max<uint8_t>(bytesPerSample, 1) <= kLargestCount;
}

NusLayout MakeNusLayout(uint8_t channelCount, uint16_t framesPerNotification,
                        uint8_t bytesPerSample, uint16_t samplingRate) {
    const uint16_t channels = std::max<uint8_t>(channelCount, 1);
    const uint16_t frames = std::max<uint16_t>(framesPerNotification, 1);
    const auto slots = static_cast<uint16_t>(frames * channels);

    NusLayout result;
    result.amplifier = QELTBLE_AMPLIFIER_CONFIGURATION{
        .samplingRate = samplingRate,
        .channelCount = channels,
        .auxValue = kNusAuxValue,
        .payloadSize = static_cast<uint16_t>(slots * bytesPerSample),
        .channelConfigCount = channels,
        .payloadConfigCount = slots,
        .filterConfigCount = 0,
    };
    // Ids start at 1 and key the map. They stay below 256, so the uint8_t channel number equals
    // the id.
    for (uint16_t id = 1; id <= channels; ++id) {
        result.channels[id] = QELTBLE_CHANNEL_CONFIGURATION{
            .channelId = id,
            .channelType = kEegChannelType,
            .channelNumber = static_cast<uint8_t>(id),
            .scale = 1.0f,
        };
    }
    result.layout.reserve(slots);
    for (uint16_t frame = 0; frame < frames; ++frame) {
        for (uint16_t id = 1; id <= channels; ++id) {
            result.layout.push_back(
                QELTBLE_PAYLOADCHANNEL_CONFIGURATION{.channelId = id, .sampleIndex = frame});
        }
    }
    return result;
}

}  // namespace Qelt::BLE
