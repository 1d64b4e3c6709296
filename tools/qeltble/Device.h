// One amplifier, opened by serial number for the life of the object and
// closed when it ends.
#pragma once

#include <qeltble.h>

#include <string>
#include <vector>

namespace QeltTool {

// A UsageError unless `serial` has the shape of an amplifier serial number
// (two characters, '-', four, '.', two, '.', two: AB-1234.56.78). Checking it
// first saves the library's search of half a minute for a mistyped name.
void RequireSerialNumber(const std::string& serial);

class Device {
public:
    // Opens the amplifier; a Failure with the library's text otherwise.
    explicit Device(const std::string& serial);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    QELTBLE_HANDLE Handle() const { return handle_; }
    const std::string& Serial() const { return serial_; }
    QELTBLE_DEVICE_INFORMATION Information() const;
    // The channel records in channelId order.
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> Channels() const;

private:
    std::string serial_;
    QELTBLE_HANDLE handle_ = 0;
};

}  // namespace QeltTool
