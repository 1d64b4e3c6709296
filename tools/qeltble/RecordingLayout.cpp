// Column k of a delivered frame (k from 0) is the channel with channelId
// k + 1; the last two columns are the battery level and the validity flag.
#include "RecordingLayout.h"

#include <charconv>

#include "Failure.h"

namespace QeltTool {

namespace {

constexpr unsigned kEegType = 1;

// A linear search. With duplicate ids the first match wins, and nullptr means the id has no
// configuration.
const QELTBLE_CHANNEL_CONFIGURATION* FindChannel(
    const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channels, unsigned id) {
    for (const auto& channel : channels) {
        if (channel.channelId == id) {
            return &channel;
        }
    }
    return nullptr;
}

std::string Describe(unsigned type, float scale) {
    return "channel type " + std::to_string(type) + ", scale " + ScaleText(scale);
}

// The transducer text keeps the type and scale, as in "channel type 1, scale 0.5". Counter
// channels get the counter scale and no unit. Other types are labelled "EEG <id>" or "Channel
// <id>".
RecordedSignal ChannelSignal(unsigned id, unsigned type, float scale, std::size_t column,
                             SampleFormat format) {
    RecordedSignal signal;
    signal.column = column;
    signal.transducer = Describe(type, scale);
    if (type == QELTBLE_CHANNEL_TYPE_COUNTER) {
        signal.label = "Counter " + std::to_string(id);
        signal.scale = Counter(format);
        return signal;
    }
    signal.label = (type == kEegType ? "EEG " : "Channel ") + std::to_string(id);
    // A scale of exactly 1 leaves the samples as raw converter counts; any
    // other scale of an EEG channel converts them to microvolts.
    if (type == kEegType && scale != 1.0f) {
        signal.unit = "uV";
    }
    signal.scale = ScaledChannel(scale, format);
    return signal;
}

}  // namespace

// std::to_chars without a precision writes the shortest text that reads back as the same float, so
// 0.5f gives "0.5" and 1.0f gives "1".
std::string ScaleText(float scale) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, scale);
    return std::string(text, result.ptr);
}

// An unknown type gives an empty string, which TypeText then leaves out.
std::string ChannelTypeName(unsigned type) {
    switch (type) {
        case kEegType:
            return "EEG";
        case QELTBLE_CHANNEL_TYPE_BATTERY:
            return "battery";
        case QELTBLE_CHANNEL_TYPE_COUNTER:
            return "counter";
        case QELTBLE_CHANNEL_TYPE_VALIDITY:
            return "validity";
        default:
            return "";
    }
}

RecordingLayout DescribeRecording(const QELTBLE_DEVICE_INFORMATION& info,
                                  const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channels,
                                  SampleFormat format) {
    if (info.samplingRate == 0) {
        throw Failure("the amplifier reports a sampling rate of 0 Hz; nothing can be recorded");
    }
    // At least three values are needed: one channel, battery and validity. For example, 10 values
    // give channels with ids 1 to 8 in columns 0 to 7, battery in column 8 and validity in column
    // 9.
    if (info.numberOfAcquiredChannels < 3 ||
        info.numberOfAcquiredChannels > QELTBLE_NUMBER_OF_CHANNELS_MAX) {
        throw Failure("the amplifier reports " + std::to_string(info.numberOfAcquiredChannels) +
                      " values per frame; a frame needs channels, battery and validity");
    }
    RecordingLayout layout;
    layout.samplingRate = info.samplingRate;
    layout.frameWidth = info.numberOfAcquiredChannels;
    layout.validityColumn = layout.frameWidth - 1;
    const std::size_t channelColumns = layout.frameWidth - 2;
    for (std::size_t column = 0; column < channelColumns; ++column) {
        const unsigned id = static_cast<unsigned>(column + 1);
        const auto* record = FindChannel(channels, id);
        // Without a record the column carries unscaled values of the type the
        // device information names.
        const unsigned type = record != nullptr ? record->channelType : info.channelTypes[column];
        const float scale = record != nullptr ? record->scale : 1.0f;
        layout.signals.push_back(ChannelSignal(id, type, scale, column, format));
        // When several columns are counters, the last one becomes the counter column.
        if (type == QELTBLE_CHANNEL_TYPE_COUNTER) {
            layout.counterColumn = column;
        }
    }
    // The battery signal comes after the channel signals. The validity column gets no signal; it
    // only marks synthesised frames.
    RecordedSignal battery;
    battery.label = "Battery";
    battery.unit = "%";
    battery.transducer = "battery level";
    battery.scale = BatteryLevel();
    battery.column = channelColumns;
    layout.signals.push_back(battery);
    return layout;
}

}  // namespace QeltTool
