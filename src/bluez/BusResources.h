// Owning wrappers for sd-bus objects and the sd-bus error record, so that
// every message, slot and error is released on every path.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <system_error>

namespace Qelt::BLE::BlueZUtil {

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error that frees itself.
class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }

    sd_bus_error* Get() { return &error_; }
    const char* Name() const { return error_.name; }
    const char* Message() const { return error_.message; }

    // The tail of every failure text built from a sd-bus step that returned
    // `result`: ": " and the error's message when it has one; ": " and the
    // text of the errno when a step failed without filling in the error (a
    // message that could not be built or sent); otherwise "." (an error
    // reply without a message).
    std::string Detail(int result) const {
        if (error_.message != nullptr && error_.message[0] != '\0') {
            return std::string(": ") + error_.message;
        }
        if (result < 0 && !sd_bus_error_is_set(&error_)) {
            return ": " + std::error_code(-result, std::generic_category()).message();
        }
        return ".";
    }

private:
    sd_bus_error error_{nullptr, nullptr, 0};
};

}  // namespace Qelt::BLE::BlueZUtil
