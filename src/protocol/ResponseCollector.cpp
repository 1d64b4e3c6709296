/*
 * Accumulates notification bytes until a command-channel response frame is complete or cannot be
 * one. Add appends the bytes and reclassifies the whole buffer each time. Take hands the bytes
 * over and resets, so one collector can serve successive commands.
 */
#include "protocol/ResponseCollector.h"

#include <utility>

#include "protocol/CommandFrame.h"

namespace qelt {

namespace {

constexpr uint8_t kStartByte = 0xF0;
// Start byte and length field: enough to know the frame's size.
constexpr size_t kLengthKnown = 3;
// Start byte, length, command, status and checksum around the payload.
constexpr size_t kResponseOverhead = 7;

}  // namespace

void ResponseCollector::Reset() {
    bytes_.clear();
    state_ = State::Empty;
}

ResponseCollector::State ResponseCollector::Add(const uint8_t* data, size_t length) {
    if (Finished() || data == nullptr || length == 0) {
        return state_;
    }
    bytes_.insert(bytes_.end(), data, data + length);
    Classify();
    return state_;
}

std::vector<uint8_t> ResponseCollector::Take() {
    std::vector<uint8_t> bytes = std::move(bytes_);
    Reset();
    return bytes;
}

void ResponseCollector::Classify() {
    // This is reached only after a non-empty append, so front() always has a byte to read.
    if (bytes_.front() != kStartByte) {
        state_ = State::Rejected;
        return;
    }
    if (bytes_.size() < kLengthKnown) {
        state_ = State::Collecting;
        return;
    }
    // The length is big-endian: bytes 00 05 announce 5 payload bytes, so the frame is complete at
    // 12 bytes.
    const size_t payloadLength = (static_cast<size_t>(bytes_[1]) << 8) | bytes_[2];
    if (payloadLength > kMaxCommandPayload) {
        state_ = State::Rejected;
        return;
    }
    state_ =
        bytes_.size() >= payloadLength + kResponseOverhead ? State::Complete : State::Collecting;
}

}  // namespace qelt
