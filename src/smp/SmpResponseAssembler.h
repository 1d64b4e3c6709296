// Collects one SMP response from the notifications it arrives in. A device
// splits a response longer than one notification (the ATT MTU less 3 bytes)
// over several; the header's payload length says when it is complete. The
// total length is known once 4 bytes have arrived, however the first
// notifications are cut.
//
// One exchange at a time: Begin starts collecting, Take ends it. Bytes that
// arrive outside an exchange, or after its response is complete in a later
// notification, belong to no response and are dropped; bytes beyond the
// stated length in the notification that completes it stay part of it.
// Not thread-safe: the device guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Qelt::BLE {

class SmpResponseAssembler {
public:
    // Forgets what was collected and starts collecting a new response.
    void Begin();
    // Adds one notification. Returns true when this notification completed
    // the response.
    bool Add(const uint8_t* data, size_t size);
    bool Complete() const { return complete_; }
    // The complete response, or an empty one when it is not complete; ends
    // the exchange either way.
    std::vector<uint8_t> Take();

    // The total length the header announced: header plus payload; 0 before
    // 4 bytes have arrived.
    uint32_t ExpectedLength() const { return expectedLength_; }

private:
    std::vector<uint8_t> response_;
    uint32_t expectedLength_ = 0;
    bool complete_ = false;
    bool collecting_ = false;
};

}  // namespace Qelt::BLE
