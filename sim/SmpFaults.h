// Faults a test scripts into an amplifier's SMP server through the control
// interface: which requests a fault hits and what it does to them.
//
// A fault hits the requests of one group and command (any when not given),
// or the chunks of an upload from one chunk on (chunk 0 is the request at
// offset 0, chunk 1 the next upload request, and so on), `count` times (0:
// until cleared). Faults are tried in the order they were added; the first
// that matches applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BusValue.h"

namespace QeltSim {

struct SmpFault {
    enum class Action {
        Silent,    // handled, but the answer is never sent
        Truncate,  // the answer's payload cut to `length` bytes, its header saying so
        Cut,       // only the first `length` bytes of the answer are sent
        Garbage,   // handled, and `bytes` sent instead of the answer
        Rc,        // refused with `rc`, nothing done
        Stall,     // an upload chunk answered with the offset the device stands at, not stored
        Offset,    // an upload chunk stored, then the device stands at `offset` and says so
    };
    Action action = Action::Silent;
    std::optional<uint16_t> group;
    std::optional<uint8_t> command;
    std::optional<uint32_t> chunk;
    uint32_t count = 1;
    int64_t rc = 0;
    uint32_t length = 0;
    Bytes bytes;
    uint32_t offset = 0;
};

// Reads a fault from the control interface's dictionary: "action" (silent,
// truncate, cut, garbage, rc, stall, offset) and "group", "command",
// "chunk", "count", "rc", "length", "offset" (numbers, or their text), and
// "bytes" (an array of bytes or a hex string). Returns false with a message
// for anything else.
bool ParseSmpFault(const PropertyDict& dict, SmpFault& fault, std::string& error);

class SmpFaultList {
public:
    void Add(SmpFault fault) { faults_.push_back(std::move(fault)); }
    void Clear() { faults_.clear(); }
    // The fault that applies to a request (using up one of its count), or
    // nothing. `chunk` is the upload chunk index of an upload request.
    std::optional<SmpFault> Take(uint16_t group, uint8_t command, std::optional<uint32_t> chunk);

private:
    std::vector<SmpFault> faults_;
};

}  // namespace QeltSim
