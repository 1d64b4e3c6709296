// SMP frames as the amplifier's management server sees them: an 8-byte
// header (operation, flags, payload length, group, sequence number, command
// id; big-endian) and a CBOR payload. Requests are gathered from the bytes
// written to the SMP characteristic, where one frame may span several
// writes; a response copies the request's group, sequence number and command
// id, with operation read+1 or write+1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BusValue.h"

namespace QeltSim {

inline constexpr size_t kSmpHeaderBytes = 8;
// The largest request the server buffers (header included); a frame that
// says it is longer is dropped with everything buffered.
inline constexpr size_t kSmpMaxRequest = 1024;

enum SmpOperation : uint8_t {
    kSmpRead = 0,
    kSmpReadResponse = 1,
    kSmpWrite = 2,
    kSmpWriteResponse = 3,
};

struct SmpHeader {
    uint8_t operation = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    uint16_t group = 0;
    uint8_t sequence = 0;
    uint8_t command = 0;
};

struct SmpRequest {
    SmpHeader header;
    Bytes payload;
};

// The header (with the payload's length) followed by the payload.
Bytes EncodeSmpFrame(SmpHeader header, const Bytes& payload);

class SmpRequestAssembler {
public:
    // Adds written bytes; returns the complete requests they finish.
    std::vector<SmpRequest> Add(const Bytes& bytes);
    void Clear() { buffer_.clear(); }
    size_t Buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

}  // namespace QeltSim
