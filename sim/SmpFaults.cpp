/*
 * Turns a control-interface dictionary into an SmpFault and keeps the list of scripted faults that
 * SmpServer consults for each request. ParseSmpFault checks every key with the two readers below,
 * then pins stall, offset and chunk faults to the upload command. SmpFaultList::Take walks the
 * faults in the order they were added and returns a copy of the first that matches, using up one
 * of its count.
 */
#include "SmpFaults.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

namespace QeltSim {

namespace {

// Built once, on first use. ParseSmpFault both checks the action name against it and maps the
// name, so a name absent here is refused as an unknown action.
const std::map<std::string, SmpFault::Action>& Actions() {
    static const std::map<std::string, SmpFault::Action> actions = {
        {"silent", SmpFault::Action::Silent}, {"truncate", SmpFault::Action::Truncate},
        {"cut", SmpFault::Action::Cut},       {"garbage", SmpFault::Action::Garbage},
        {"rc", SmpFault::Action::Rc},         {"stall", SmpFault::Action::Stall},
        {"offset", SmpFault::Action::Offset},
    };
    return actions;
}

// A number, or its decimal or 0x-hexadecimal text.
bool ReadNumber(const BusValue& value, uint64_t high, uint64_t& out) {
    // Text is parsed by strtoull in base 0, so "0x10" reads as 16 and a leading 0 reads as octal.
    // Any other kind of value goes through AsUnsigned.
    if (const auto* text = std::get_if<std::string>(&value)) {
        // Requiring a leading digit turns away the signs and leading whitespace that strtoull
        // would accept, so "-1" fails instead of wrapping to a huge number.
        if (text->empty() || !std::isdigit(static_cast<unsigned char>((*text)[0]))) {
            return false;
        }
        errno = 0;
        char* end = nullptr;
        out = std::strtoull(text->c_str(), &end, 0);
        // errno catches out-of-range text, *end catches trailing characters such as "12ms", and
        // `high` is the caller's field width: "0x100" for command (high 0xFF) fails.
        return errno == 0 && *end == '\0' && out <= high;
    }
    return AsUnsigned(value, out) && out <= high;
}

bool ReadBytes(const BusValue& value, Bytes& out) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        out = *bytes;
        return true;
    }
    const auto* text = std::get_if<std::string>(&value);
    // Text must be whole pairs of hex digits. An empty string gives empty bytes and succeeds.
    if (text == nullptr || text->size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text->size(); i += 2) {
        const std::string pair = text->substr(i, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return false;
        }
        // Each pair becomes one byte: "0aFF" yields 0x0A, 0xFF.
        out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

}  // namespace

bool ParseSmpFault(const PropertyDict& dict, SmpFault& fault, std::string& error) {
    // Reset first so that nothing from an earlier fault survives, even when this parse fails part
    // way.
    fault = SmpFault{};
    const auto action = dict.find("action");
    const auto* name = action == dict.end() ? nullptr : std::get_if<std::string>(&action->second);
    if (name == nullptr || Actions().count(*name) == 0) {
        error = "a fault needs an action: silent, truncate, cut, garbage, rc, stall or offset";
        return false;
    }
    fault.action = Actions().at(*name);
    // Every key is checked, even one the action ignores. The first unknown key or bad value stops
    // the parse with its own message.
    for (const auto& [key, value] : dict) {
        uint64_t number = 0;
        bool ok = true;
        if (key == "action") {
            continue;
        } else if (key == "group") {
            ok = ReadNumber(value, 0xFFFF, number);
            fault.group = static_cast<uint16_t>(number);
        } else if (key == "command") {
            ok = ReadNumber(value, 0xFF, number);
            fault.command = static_cast<uint8_t>(number);
        } else if (key == "chunk") {
            ok = ReadNumber(value, 0xFFFFFFFF, number);
            fault.chunk = static_cast<uint32_t>(number);
        } else if (key == "count") {
            ok = ReadNumber(value, 0xFFFFFFFF, number);
            fault.count = static_cast<uint32_t>(number);
        } else if (key == "rc") {
            ok = ReadNumber(value, 0xFFFFFFFF, number);
            fault.rc = static_cast<int64_t>(number);
        } else if (key == "length") {
            ok = ReadNumber(value, 0xFFFF, number);
            fault.length = static_cast<uint32_t>(number);
        } else if (key == "offset") {
            ok = ReadNumber(value, 0xFFFFFFFF, number);
            fault.offset = static_cast<uint32_t>(number);
        } else if (key == "bytes") {
            ok = ReadBytes(value, fault.bytes);
        } else {
            error = "unknown fault key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "invalid value for fault key '" + key + "'";
            return false;
        }
    }
    const bool uploadOnly =
        fault.action == SmpFault::Action::Stall || fault.action == SmpFault::Action::Offset;
    // A chunk counts whenever it is present, chunk 0 included. Stall and offset need an upload
    // even without a chunk, so a missing group and command are filled in as 1.
    if (fault.chunk || uploadOnly) {
        // Chunks and offsets belong to the upload command (group 1, id 1).
        if ((fault.group && *fault.group != 1) || (fault.command && *fault.command != 1)) {
            error = "chunk, stall and offset faults apply to uploads (group 1, command 1)";
            return false;
        }
        fault.group = 1;
        fault.command = 1;
    }
    // Garbage replaces the whole frame with `bytes`, so it must have some.
    if (fault.action == SmpFault::Action::Garbage && fault.bytes.empty()) {
        error = "a garbage fault needs bytes";
        return false;
    }
    return true;
}

std::optional<SmpFault> SmpFaultList::Take(uint16_t group, uint8_t command,
                                           std::optional<uint32_t> chunk) {
    // A fault with a chunk matches only upload requests at that chunk or later: chunk 2 hits
    // chunks 2, 3, 4 and so on. A request without a chunk index never matches such a fault.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->group && *it->group != group) || (it->command && *it->command != command) ||
            (it->chunk && (!chunk || *chunk < *it->chunk))) {
            continue;
        }
        SmpFault fault = *it;
        // With count 2, the first match leaves count 1 and the second erases the fault. Count 0 is
        // never decremented or erased, so it matches until Clear. The copy returned keeps the
        // count from before this use.
        if (it->count > 1) {
            --it->count;
        } else if (it->count == 1) {
            faults_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

}  // namespace QeltSim
