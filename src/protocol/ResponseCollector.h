// Gathers one response frame of the command channel from the notifications
// that carry it. A notification holds at most MTU - 3 bytes (20 at the
// smallest MTU) while a response frame can be 519 bytes long, so an amplifier
// splits a long answer over several notifications. The first bytes tell how
// long the frame is (start byte F0, then the payload length n: n + 7 bytes in
// all); the collector takes notifications until that many bytes are there.
//
// It only gathers: whether the bytes form a valid frame (checksum, no
// trailing bytes) is for ParseResponse to decide. A notification is always
// taken whole, so bytes beyond the announced length in the notification that
// completes the frame stay and make the parse fail, as trailing bytes must.
// Bytes that cannot begin a response (another start byte, a length above the
// largest payload) end the collection at once: waiting longer cannot turn
// them into a frame.
//
// It holds no lock; its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelt {

class ResponseCollector {
public:
    enum class State {
        Empty,       // nothing taken yet
        Collecting,  // the start of a frame, more bytes announced
        Complete,    // at least the announced number of bytes
        Rejected,    // bytes that cannot begin a response frame
    };

    // Forgets everything taken so far.
    void Reset();
    // Takes the bytes of one notification, unless the collection is over
    // (Complete or Rejected): later notifications belong to no answer. An
    // empty notification changes nothing. Returns the state afterwards.
    State Add(const uint8_t* data, size_t length);

    State Current() const { return state_; }
    // True once waiting for more bytes is pointless.
    bool Finished() const { return state_ == State::Complete || state_ == State::Rejected; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    // Hands the bytes over and starts afresh.
    std::vector<uint8_t> Take();

private:
    void Classify();

    std::vector<uint8_t> bytes_;
    State state_ = State::Empty;
};

}  // namespace qelt
