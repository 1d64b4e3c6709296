// What a recording file holds for one amplifier: one signal per channel of
// the delivered frame, named, typed and scaled from the channel
// configuration, then the battery level. The frame's validity column is not a
// signal; synthesised frames become annotations instead.
#pragma once

#include <qeltble.h>

#include <optional>
#include <string>
#include <vector>

#include "SignalScale.h"

namespace QeltTool {

struct RecordedSignal {
    std::string label;       // at most 16 characters, e.g. "EEG 3"
    std::string unit;        // at most 8 characters, e.g. "uV"; empty when unknown
    std::string transducer;  // the channel record, e.g. "channel type 1, scale 0.02235174"
    SignalScale scale;
    std::size_t column = 0;  // position in the delivered frame
};

struct RecordingLayout {
    std::vector<RecordedSignal> signals;
    std::size_t frameWidth = 0;      // values per delivered frame
    std::size_t validityColumn = 0;  // the last value of a frame
    std::optional<std::size_t> counterColumn;
    unsigned samplingRate = 0;
};

// The layout for an amplifier's device information and channel records. A
// Failure when the amplifier reports no sampling rate or a frame without
// channels.
RecordingLayout DescribeRecording(const QELTBLE_DEVICE_INFORMATION& info,
                                  const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channels,
                                  SampleFormat format);

// The name of a channel type code ("EEG", "counter", ...), or empty.
std::string ChannelTypeName(unsigned type);

// The shortest text that reads back as `scale` ("0.02235174").
std::string ScaleText(float scale);

}  // namespace QeltTool
