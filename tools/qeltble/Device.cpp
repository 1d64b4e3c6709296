// Opening, describing and closing one amplifier.
#include "Device.h"

#include "Failure.h"
#include "Library.h"

namespace QeltTool {

void RequireSerialNumber(const std::string& serial) {
    const bool shaped =
        serial.size() == 13 && serial[2] == '-' && serial[7] == '.' && serial[10] == '.';
    if (!shaped) {
        throw UsageError("'" + serial +
                         "' is not an amplifier serial number (they look like AB-1234.56.78)");
    }
}

Device::Device(const std::string& serial) : serial_(serial) {
    RequireSerialNumber(serial);
    Check(QELTBLE_OpenDevice(serial.c_str(), &handle_), "opening " + serial);
}

Device::~Device() {
    QELTBLE_CloseDevice(&handle_);
}

QELTBLE_DEVICE_INFORMATION Device::Information() const {
    QELTBLE_DEVICE_INFORMATION info{};
    Check(QELTBLE_GetDeviceInformation(handle_, &info), "reading the device information");
    return info;
}

std::vector<QELTBLE_CHANNEL_CONFIGURATION> Device::Channels() const {
    // The count can change between the query and the copy when the amplifier
    // reconnects with another configuration; the copy then reports the new
    // count and is asked again.
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels;
    uint32_t count = 0;
    Check(QELTBLE_GetChannelConfiguration(handle_, nullptr, &count),
          "reading the channel configuration");
    for (int attempt = 0; attempt < 3; ++attempt) {
        channels.resize(count);
        uint32_t capacity = count;
        const int32_t result = QELTBLE_GetChannelConfiguration(handle_, channels.data(), &capacity);
        if (result == QELTBLE_SUCCESS) {
            channels.resize(capacity);
            return channels;
        }
        if (result != QELTBLE_ERROR_INVALID_ARGUMENT || capacity <= count) {
            ThrowLibraryFailure("reading the channel configuration");
        }
        count = capacity;
    }
    ThrowLibraryFailure("reading the channel configuration");
}

}  // namespace QeltTool
