#include "CommandScripts.h"

#include <cstdio>
#include <stdexcept>

namespace QeltTest {

namespace {

constexpr const char* kService = "org.qeltble.Simulator";
constexpr const char* kPath = "/org/qeltble/Simulator";
constexpr const char* kInterface = "org.qeltble.Simulator1";

struct Message {
    sd_bus_message* message = nullptr;
    ~Message() { sd_bus_message_unref(message); }
};

// Sends a prepared call; returns the reply (owned by the caller) or throws.
sd_bus_message* Send(sd_bus* bus, sd_bus_message* call, const char* member) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus, call, 10'000'000, &error, &reply) < 0) {
        const std::string text = std::string(member) +
                                 " failed: " + (error.name ? error.name : "?") + ": " +
                                 (error.message ? error.message : "");
        sd_bus_error_free(&error);
        throw std::runtime_error(text);
    }
    return reply;
}

sd_bus_message* NewCall(sd_bus* bus, const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kService, kPath, kInterface, member) < 0) {
        throw std::runtime_error(std::string("cannot build ") + member);
    }
    return call;
}

}  // namespace

void ScriptCommand(Simulator& sim, const std::string& serial, uint8_t command,
                   const Simulator::Config& script) {
    Message call{NewCall(sim.Connection(), "ScriptCommand")};
    int r = sd_bus_message_append(call.message, "sy", serial.c_str(), command);
    if (r >= 0) {
        r = sd_bus_message_open_container(call.message, 'a', "{sv}");
    }
    for (const auto& [key, value] : script) {
        if (r >= 0) {
            r = sd_bus_message_append(call.message, "{sv}", key.c_str(), "s", value.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(call.message);
    }
    if (r < 0) {
        throw std::runtime_error("cannot build ScriptCommand");
    }
    Message reply{Send(sim.Connection(), call.message, "ScriptCommand")};
}

void ClearCommandScripts(Simulator& sim, const std::string& serial) {
    Message reply{sim.Call("ClearCommandScripts", "s", serial.c_str())};
}

void ScriptStaleTraffic(Simulator& sim, const std::string& serial, uint32_t count,
                        std::chrono::milliseconds interval, const std::vector<uint8_t>& value) {
    Message call{NewCall(sim.Connection(), "ScriptStaleTraffic")};
    int r = sd_bus_message_append(call.message, "suu", serial.c_str(), count,
                                  static_cast<uint32_t>(interval.count()));
    if (r >= 0) {
        r = sd_bus_message_append_array(call.message, 'y', value.data(), value.size());
    }
    if (r < 0) {
        throw std::runtime_error("cannot build ScriptStaleTraffic");
    }
    Message reply{Send(sim.Connection(), call.message, "ScriptStaleTraffic")};
}

std::vector<LoggedCommand> CommandLog(Simulator& sim, const std::string& serial) {
    Message reply{sim.Call("GetCommandLog", "s", serial.c_str())};
    std::vector<LoggedCommand> log;
    if (sd_bus_message_enter_container(reply.message, 'a', "(yayt)") < 0) {
        throw std::runtime_error("GetCommandLog: unexpected reply");
    }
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
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

}  // namespace QeltTest
