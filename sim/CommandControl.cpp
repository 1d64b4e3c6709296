/*
 * Adds four scripting methods to the simulator's control interface and turns their arguments into
 * calls on an amplifier's command model. Each handler first resolves the amplifier from the serial
 * in the first argument, then reads the remaining arguments in signature order. Script
 * dictionaries are applied entry by entry through ApplyScriptEntry, whose helpers accept bytes as
 * an array or hex text, numbers as integers or decimal text, and flags as booleans or yes, no,
 * true or false; the script reaches the amplifier only if every entry is accepted.
 */
#include "CommandControl.h"

#include <cctype>
#include <string>

#include "Amplifier.h"
#include "ControlInterface.h"
#include "Simulator.h"

namespace QeltSim {

namespace {

constexpr const char* kInvalidArgs = "org.qeltble.Simulator.Error.InvalidArguments";
constexpr const char* kNotFound = "org.qeltble.Simulator.Error.NotFound";
// Upper bound for latency-ms, gap-ms and the stale-traffic interval: 600000 ms is ten minutes.
constexpr uint64_t kMaxDelayMs = 600'000;
constexpr uint64_t kMaxParts = 1024;
constexpr size_t kMaxBytes = 4096;

// Decodes two hex digits per byte, in either case: "0aFF" gives {0x0A, 0xFF}, "abc" fails on its
// odd length and "0g" on the non-hex digit. An even-length string clears out before decoding, so
// bytes are replaced, not appended.
bool HexBytes(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Bytes given as `ay` or as hex text.
bool ToBytes(const BusValue& value, Bytes& out) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        out = *bytes;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        if (!HexBytes(*text, out)) {
            return false;
        }
    } else {
        return false;
    }
    // The 4096-byte limit is checked after conversion, so it covers both forms; hex text of 8194
    // characters decodes to 4097 bytes and fails.
    return out.size() <= kMaxBytes;
}

// A number given as an integer or as decimal text.
bool ToNumber(const BusValue& value, uint64_t high, uint64_t& out) {
    // At most 19 digits keeps std::stoull in range: the largest such text, 9999999999999999999, is
    // below 2^64. Leading zeros count toward the limit.
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (text->empty() || text->size() > 19 ||
            text->find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out = std::stoull(*text);
    } else if (!AsUnsigned(value, out)) {
        return false;
    }
    // The bound applies to both forms, so a status of 256 fails whether given as an integer or as
    // "256".
    return out <= high;
}

// A flag given as a boolean or as yes/no text.
bool ToFlag(const BusValue& value, bool& out) {
    if (const auto* flag = std::get_if<bool>(&value)) {
        out = *flag;
        return true;
    }
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr ||
        (*text != "yes" && *text != "no" && *text != "true" && *text != "false")) {
        return false;
    }
    out = *text == "yes" || *text == "true";
    return true;
}

// Applies one entry of a script dictionary; false for an unknown key or a
// value of the wrong kind.
bool ApplyScriptEntry(CommandScript& script, const std::string& key, const BusValue& value) {
    uint64_t n = 0;
    if (key == "status") {
        if (!ToNumber(value, 255, n)) {
            return false;
        }
        // Bounded to 255 above, so the narrowing cast keeps the value.
        script.status = static_cast<uint8_t>(n);
    } else if (key == "payload") {
        Bytes payload;
        if (!ToBytes(value, payload)) {
            return false;
        }
        script.payload = payload;
    } else if (key == "latency-ms" || key == "gap-ms") {
        // Both delays are stored in microseconds: latency-ms 250 becomes 250000.
        if (!ToNumber(value, kMaxDelayMs, n)) {
            return false;
        }
        (key == "gap-ms" ? script.gapUsec : script.latencyUsec) = n * 1000;
    } else if (key == "parts") {
        // parts must lie between 1 and 1024.
        if (!ToNumber(value, kMaxParts, n) || n == 0) {
            return false;
        }
        script.parts = static_cast<uint32_t>(n);
    } else if (key == "trailing") {
        // trailing and the three flags below write straight into the script; on failure
        // ScriptCommand discards the whole script, so a half-written field is never passed on.
        return ToBytes(value, script.trailing);
    } else if (key == "raw") {
        Bytes raw;
        if (!ToBytes(value, raw)) {
            return false;
        }
        script.raw = raw;
    } else if (key == "no-answer") {
        return ToFlag(value, script.noAnswer);
    } else if (key == "corrupt-checksum") {
        return ToFlag(value, script.corruptChecksum);
    } else if (key == "lose-tail") {
        return ToFlag(value, script.loseTail);
    } else {
        return false;
    }
    return true;
}

}  // namespace

CommandControl::CommandControl(Simulator& simulator) : simulator_(simulator) {
    Add("ScriptCommand", "sya{sv}", "", &CommandControl::ScriptCommand);
    Add("ClearCommandScripts", "s", "", &CommandControl::ClearCommandScripts);
    Add("ScriptStaleTraffic", "suuay", "", &CommandControl::ScriptStaleTraffic);
    Add("GetCommandLog", "s", "a(yayt)", &CommandControl::GetCommandLog);
}

void CommandControl::Add(const char* member, const char* in, const char* out,
                         int (CommandControl::*handler)(sd_bus_message*)) {
    simulator_.ControlTree().AddMethod(
        ControlInterface::kPath, ControlInterface::kInterface, member,
        {in, out, [this, handler](sd_bus_message* m) { return (this->*handler)(m); }});
}

Amplifier* CommandControl::FindAmplifier(sd_bus_message* call) {
    const char* serial = nullptr;
    sd_bus_message_read_basic(call, 's', &serial);
    auto* amplifier = dynamic_cast<Amplifier*>(simulator_.FindPeer(serial));
    if (amplifier == nullptr) {
        ReplyError(call, kNotFound, std::string("no amplifier ") + serial);
    }
    return amplifier;
}

// Arguments are consumed in the order of the sya{sv} signature: FindAmplifier has already read the
// serial, then come the command byte and the dictionary.
int CommandControl::ScriptCommand(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        // FindAmplifier has already sent the NotFound reply, so the handler only reports the call
        // as handled.
        return 1;
    }
    uint8_t command = 0;
    sd_bus_message_read_basic(call, 'y', &command);
    PropertyDict dict;
    if (ReadDict(call, dict) < 0) {
        return ReplyError(call, kInvalidArgs,
                          "script values must be numbers, booleans, bytes or text");
    }
    // Starts from a default CommandScript, so keys absent from the dictionary keep their defaults
    // in the script passed on.
    CommandScript script;
    for (const auto& [key, value] : dict) {
        if (!ApplyScriptEntry(script, key, value)) {
            return ReplyError(call, kInvalidArgs, "invalid script entry '" + key + "'");
        }
    }
    amplifier->Commands().Script(command, script);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int CommandControl::ClearCommandScripts(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    amplifier->Commands().ClearScripts();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int CommandControl::ScriptStaleTraffic(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    uint32_t count = 0;
    uint32_t intervalMs = 0;
    sd_bus_message_read(call, "uu", &count, &intervalMs);
    const void* data = nullptr;
    size_t size = 0;
    sd_bus_message_read_array(call, 'y', &data, &size);
    // A nonzero count needs an interval of at least 1 ms, while count 0 with interval 0 is
    // accepted, since a count of 0 ends the stale traffic.
    if (intervalMs > kMaxDelayMs || size > kMaxBytes || (count != 0 && intervalMs == 0)) {
        return ReplyError(call, kInvalidArgs,
                          "ScriptStaleTraffic needs an interval of 1 ms to 10 min and a value of "
                          "at most 4096 bytes");
    }
    StaleTraffic traffic;
    traffic.count = count;
    // Widened before scaling; the range check above already caps the result at 600000000 µs.
    traffic.intervalUsec = static_cast<uint64_t>(intervalMs) * 1000;
    if (size == 0) {
        // A late answer to some earlier command.
        traffic.value = BuildResponseFrame(0xFF, 0x00, {0x5A});
    } else {
        const auto* bytes = static_cast<const uint8_t*>(data);
        traffic.value.assign(bytes, bytes + size);
    }
    amplifier->Commands().SetStaleTraffic(traffic);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int CommandControl::GetCommandLog(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    sd_bus_message* raw = nullptr;
    // The reply is built by hand because its array length depends on the log; MessagePtr releases
    // it on every return path.
    if (sd_bus_message_new_method_return(call, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    // r carries the first failure: once an append fails, every later step is skipped and that
    // error is returned instead of a partial reply.
    int r = sd_bus_message_open_container(raw, 'a', "(yayt)");
    for (const LoggedRequest& request : amplifier->Commands().Log()) {
        if (r >= 0) {
            r = sd_bus_message_open_container(raw, 'r', "yayt");
        }
        if (r >= 0) {
            r = sd_bus_message_append_basic(raw, 'y', &request.command);
        }
        if (r >= 0) {
            r = sd_bus_message_append_array(raw, 'y', request.payload.data(),
                                            request.payload.size());
        }
        if (r >= 0) {
            r = sd_bus_message_append_basic(raw, 't', &request.quietUsec);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(raw);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r < 0) {
        return r;
    }
    // With a null bus, sd-bus sends the reply on the bus its message belongs to.
    sd_bus_send(nullptr, raw, nullptr);
    return 1;
}

}  // namespace QeltSim
