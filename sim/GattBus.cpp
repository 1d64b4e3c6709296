/*
 * Helpers the GATT object code shares: reading the ReadValue and WriteValue options dictionary the
 * way BlueZ does, and replying with a byte array.
 */
#include "GattBus.h"

#include <algorithm>
#include <cctype>

namespace QeltSim {

namespace {

std::string Lower(std::string text) {
    // Passing each char through unsigned char avoids undefined behaviour in std::tolower for bytes
    // above 0x7f.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// offset and type are left untouched when their key is absent, so the caller's defaults stand; a
// value of the wrong type rejects the whole dictionary.
bool ParseGattOptions(sd_bus_message* call, uint16_t& offset, std::string& type) {
    PropertyDict options;
    if (ReadDict(call, options) < 0) {
        return false;
    }
    for (const auto& [key, value] : options) {
        const std::string lower = Lower(key);
        if (lower == "offset") {
            const auto* number = std::get_if<uint16_t>(&value);
            if (number == nullptr) {
                return false;
            }
            offset = *number;
        } else if (lower == "type") {
            const auto* text = std::get_if<std::string>(&value);
            if (text == nullptr) {
                return false;
            }
            type = Lower(*text);
        }
    }
    return true;
}

// MessagePtr releases the reply on every return path; a failure to build it is reported as
// -ENOMEM.
int ReplyBytes(sd_bus_message* call, const Bytes& bytes) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(call, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    if (sd_bus_message_append_array(raw, 'y', bytes.data(), bytes.size()) < 0) {
        return -ENOMEM;
    }
    sd_bus_send(nullptr, raw, nullptr);
    return 1;
}

}  // namespace QeltSim
