// The sample layout of a NUS-generation amplifier. Such an amplifier sends no
// configuration records: the host describes the notifications it expects in
// the same records a legacy amplifier would send, for c channels, f frames
// per notification, w bytes per sample and a sampling rate r:
//
//   amplifier  samplingRate r, channelCount c, auxValue 7.5, payloadSize
//              f * c * w, channelConfigCount c, payloadConfigCount f * c, no
//              filters
//   channels   1 to c, each of type 1 (EEG), numbered as its id, scale 1.0
//   layout     frame after frame, inside a frame the channels in ascending
//              order: {1, 0}, {2, 0} ... {c, 0}, {1, 1} ... {c, f - 1}
#pragma once

#include <cstdint>

#include "protocol/IProtocolHandler.h"
#include "qeltble.h"

namespace Qelt::BLE {

struct NusLayout {
    QELTBLE_AMPLIFIER_CONFIGURATION amplifier{};
    ChannelMap channels;
    PayloadLayout layout;
};

// Whether the records of this shape fit their 16-bit counts: f * c slots of
// f * c * w bytes in all.
bool NusLayoutFits(uint8_t channelCount, uint16_t framesPerNotification, uint8_t bytesPerSample);

// The records of the shape above. A channel or frame count of 0 is taken as
// 1; the shape must fit (NusLayoutFits).
NusLayout MakeNusLayout(uint8_t channelCount, uint16_t framesPerNotification,
                        uint8_t bytesPerSample, uint16_t samplingRate);

}  // namespace Qelt::BLE
