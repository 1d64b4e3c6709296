/*
 * Gathers notification bytes into response_ between Begin and Take. expectedLength_ is worked out
 * once from the header's payload length, and complete_ is set once that many bytes are in.
 * collecting_ gates Add, so bytes that arrive outside an exchange are refused. Take resets every
 * field, so each exchange must start again with Begin.
 */
#include "smp/SmpResponseAssembler.h"

#include "smp/SmpFrame.h"

namespace Qelt::BLE {

namespace {

// Bytes needed to read the payload length (header bytes 2 and 3).
constexpr size_t kLengthFieldEnd = 4;

}  // namespace

void SmpResponseAssembler::Begin() {
    response_.clear();
    expectedLength_ = 0;
    complete_ = false;
    collecting_ = true;
}

bool SmpResponseAssembler::Add(const uint8_t* data, size_t size) {
    // Stores nothing and returns false, both outside an exchange and once the response is already
    // complete.
    if (!collecting_ || complete_) {
        return false;
    }
    if (size != 0) {
        response_.insert(response_.end(), data, data + size);
    }
    // Worked out only once. For example, header bytes 2 and 3 of 0x01 0x02 give a 258-byte payload
    // and an expected length of 266. Because the header size is always added, 0 can only mean not
    // yet known.
    if (expectedLength_ == 0 && response_.size() >= kLengthFieldEnd) {
        expectedLength_ = ((static_cast<uint32_t>(response_[2]) << 8) | response_[3]) +
                          static_cast<uint32_t>(kSmpHeaderSize);
    }
    // A notification carrying more than is needed still completes the response, and its extra
    // bytes stay in response_.
    complete_ = expectedLength_ != 0 && response_.size() >= expectedLength_;
    return complete_;
}

std::vector<uint8_t> SmpResponseAssembler::Take() {
    std::vector<uint8_t> result;
    if (complete_) {
        // The swap hands over the buffer; when the response is incomplete, the result stays empty.
        result.swap(response_);
    }
    response_.clear();
    expectedLength_ = 0;
    complete_ = false;
    collecting_ = false;
    return result;
}

}  // namespace Qelt::BLE
