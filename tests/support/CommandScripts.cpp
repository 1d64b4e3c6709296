/*
 * Wraps command-channel scripting for one amplifier into control calls on a running Simulator, and
 * decodes the command log that comes back. Each call is built through Simulator::Call or CallWith,
 * which throw when the simulator refuses, and each reply is held in a Message so it is released
 * when the function leaves, whether it returns or throws. Hex produces the byte text that script
 * keys such as payload take.
 */
#include "CommandScripts.h"

#include <cstdio>
#include <stdexcept>

namespace QeltTest {

namespace {

// Owns one sd-bus reply and drops its reference on destruction; wrappers that read nothing from
// the answer keep it only for this.
struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

}  // namespace

void ScriptCommand(Simulator& sim, const std::string& serial, uint8_t command,
                   const Simulator::Config& script) {
    // Arguments go serial, command code, then the script as the a{sv} of strings that AppendConfig
    // builds; the first negative sd-bus result stops appending and makes CallWith throw.
    Message reply{sim.CallWith("ScriptCommand", [&](sd_bus_message* call) {
        const int r = sd_bus_message_append(call, "sy", serial.c_str(), command);
        return r < 0 ? r : Simulator::AppendConfig(call, script);
    })};
}

void ClearCommandScripts(Simulator& sim, const std::string& serial) {
    Message reply{sim.Call("ClearCommandScripts", "s", serial.c_str())};
}

void ScriptStaleTraffic(Simulator& sim, const std::string& serial, uint32_t count,
                        std::chrono::milliseconds interval, const std::vector<uint8_t>& value) {
    Message reply{sim.CallWith("ScriptStaleTraffic", [&](sd_bus_message* call) {
        // The interval travels as a 32-bit count of milliseconds, so 250 ms is sent as 250; the
        // value bytes follow as an ay, which is empty when none is given.
        const int r = sd_bus_message_append(call, "suu", serial.c_str(), count,
                                            static_cast<uint32_t>(interval.count()));
        return r < 0 ? r : sd_bus_message_append_array(call, 'y', value.data(), value.size());
    })};
}

std::vector<LoggedCommand> CommandLog(Simulator& sim, const std::string& serial) {
    Message reply{sim.Call("GetCommandLog", "s", serial.c_str())};
    std::vector<LoggedCommand> log;
    // The reply must be an array of (command, payload, quiet microseconds) records; any other
    // shape throws.
    if (sd_bus_message_enter_container(reply.message, 'a', "(yayt)") < 0) {
        throw std::runtime_error("GetCommandLog: unexpected reply");
    }
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(reply.message, 'r', "yayt") > 0) {
        LoggedCommand entry;
        const void* data = nullptr;
        size_t size = 0;
        uint64_t quiet = 0;
        if (sd_bus_message_read_basic(reply.message, 'y', &entry.command) < 0 ||
            sd_bus_message_read_array(reply.message, 'y', &data, &size) < 0 ||
            sd_bus_message_read_basic(reply.message, 't', &quiet) < 0) {
            throw std::runtime_error("GetCommandLog: unexpected entry");
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The array data lives inside the reply, so it is copied out before the reply is released.
        entry.payload.assign(bytes, bytes + size);
        entry.quiet = std::chrono::microseconds(quiet);
        log.push_back(std::move(entry));
        sd_bus_message_exit_container(reply.message);
    }
    return log;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (const uint8_t byte : bytes) {
        // Each byte becomes two upper-case digits, so {0x0A, 0xFF} gives "0AFF"; the third char
        // holds the terminator snprintf writes.
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

}  // namespace QeltTest
