// qeltble info: the device information and channel configuration of one
// amplifier, as a table.
#include <qeltble.h>

#include <cstdio>
#include <string>

#include "Commands.h"
#include "Device.h"
#include "Library.h"
#include "RecordingLayout.h"

namespace QeltTool {

namespace {

// Appends the known name to the number, as in "1 EEG". A type with no name prints as the number
// alone.
std::string TypeText(unsigned type) {
    const std::string name = ChannelTypeName(type);
    return std::to_string(type) + (name.empty() ? "" : " " + name);
}

// The frame line takes the last two values of a frame to be battery and validity. For example,
// width 10 prints "10 values: 8 channels, battery, validity". A width below 2 prints only the
// count.
void PrintInformation(const QELTBLE_DEVICE_INFORMATION& info) {
    const unsigned width = info.numberOfAcquiredChannels;
    std::printf("Model            %s\n", info.modelNumber);
    std::printf("Serial number    %s\n", info.serialNumber);
    std::printf("Firmware         %s\n", info.firmwareRevision);
    std::printf("Hardware         %s\n", info.hardwareRevision);
    std::printf("Manufacturer     %s\n", info.manufacturerName);
    std::printf("Sampling rate    %u Hz\n", info.samplingRate);
    if (width >= 2) {
        std::printf("Frame            %u values: %u channel%s, battery, validity\n", width,
                    width - 2, width - 2 == 1 ? "" : "s");
    } else {
        std::printf("Frame            %u values\n", width);
    }
}

// Prints one row per channel configuration, in the order the device returned them. Then it prints
// a row marked "-" for each of the two trailing frame columns, with the type the device
// information names for that column.
void PrintChannels(const QELTBLE_DEVICE_INFORMATION& info,
                   const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channels) {
    std::printf("\nChannel  Type         Number  Scale\n");
    for (const auto& channel : channels) {
        std::printf("%7u  %-11s  %6u  %s\n", channel.channelId,
                    TypeText(channel.channelType).c_str(), channel.channelNumber,
                    ScaleText(channel.scale).c_str());
    }
    // The two columns every frame ends with.
    const unsigned width = info.numberOfAcquiredChannels;
    // Starts two columns before the end, or at width itself when width is below 2, so that nothing
    // is printed in that case. It also stops at QELTBLE_NUMBER_OF_CHANNELS_MAX so that
    // channelTypes is never read past its end. For example, width 10 prints columns 8 and 9.
    for (unsigned column = width >= 2 ? width - 2 : width;
         column < width && column < QELTBLE_NUMBER_OF_CHANNELS_MAX; ++column) {
        std::printf("%7s  %s\n", "-", TypeText(info.channelTypes[column]).c_str());
    }
}

int Run(const Arguments& arguments) {
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    arguments.AllowAtMost(1);
    RequireSerialNumber(serial);
    // The session is declared before the device, so the device is destroyed first and
    // QELTBLE_Shutdown runs last, including when an exception leaves Run.
    LibrarySession session;
    Device device(serial);
    const QELTBLE_DEVICE_INFORMATION info = device.Information();
    const auto channels = device.Channels();
    PrintInformation(info);
    PrintChannels(info, channels);
    return 0;
}

}  // namespace

// Built once, on the first call. The empty option list gives info no options; record's list names
// the options it reads.
const Command& InfoCommand() {
    static const Command command{
        "info",
        "show an amplifier's device information and channels",
        "Usage: qeltble info SERIAL\n"
        "\n"
        "Opens the amplifier with serial number SERIAL and prints its device\n"
        "information (model, serial number, firmware and hardware revision,\n"
        "manufacturer, sampling rate, values per frame) and a table of its channel\n"
        "configuration: channel id, type, number and the scale applied to its raw\n"
        "samples, then the battery and validity columns every frame ends with.\n",
        {},
        Run};
    return command;
}

}  // namespace QeltTool
