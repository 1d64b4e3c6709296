#include "smp/SmpFrame.h"

#include <stdexcept>
#include <string>

#include "smp/MapIterator.h"
#include "smp/SimpleCBOR.h"

namespace Qelt::BLE {

std::vector<uint8_t> BuildSmpFrame(uint8_t operation, uint16_t group, uint8_t sequence,
                                   uint8_t commandId, const std::vector<uint8_t>& payload) {
    if (payload.size() > kSmpMaxPayload) {
        throw std::length_error("SMP payload longer than its header can state");
    }
    std::vector<uint8_t> frame;
    frame.reserve(kSmpHeaderSize + payload.size());
    frame.push_back(operation);
    frame.push_back(0);  // flags
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.push_back(static_cast<uint8_t>(group >> 8));
    frame.push_back(static_cast<uint8_t>(group));
    frame.push_back(sequence);
    frame.push_back(commandId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

namespace {

// The argument of the value at the iterator, which then moves past the whole
// value. A value of another type than an unsigned integer (a string, say)
// still gives its argument, but the keys after it are read where they
// really begin, so that "rc" reads the same whether or not the caller asks
// for "off".
uint64_t ReadWholeUnsigned(MapIterator& map) {
    uint64_t pos = map.pos;
    const uint64_t value = SimpleCBOR::readUnsigned(map.data, pos, map.size);
    SimpleCBOR::skipValue(map.data, map.pos, map.size);
    return value;
}

}  // namespace

int32_t parseSmpResponse(const std::vector<uint8_t>& response, uint32_t* offset) {
    if (response.size() <= kSmpHeaderSize || response[kSmpHeaderSize] >> 5 != SimpleCBOR::kMap) {
        return -1;
    }
    MapIterator map(response.data(), kSmpHeaderSize, response.size());
    int32_t rc = 0;
    std::string key;
    while (map.nextKey(key)) {
        if (key == "rc") {
            rc = static_cast<int32_t>(ReadWholeUnsigned(map));
        } else if (key == "off" && offset != nullptr) {
            *offset = static_cast<uint32_t>(ReadWholeUnsigned(map));
        } else {
            SimpleCBOR::skipValue(map.data, map.pos, map.size);
        }
    }
    return rc;
}

}  // namespace Qelt::BLE
