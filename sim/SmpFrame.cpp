/*
 * Encodes response frames and rebuilds request frames from the written bytes, keeping any partial
 * frame buffered between calls to Add.
 */
#include "SmpFrame.h"

#include <algorithm>

namespace QeltSim {

Bytes EncodeSmpFrame(SmpHeader header, const Bytes& payload) {
    // The length field always comes from the payload, whatever the caller put in the header.
    header.length = static_cast<uint16_t>(payload.size());
    Bytes frame(kSmpHeaderBytes + payload.size());
    frame[0] = header.operation;
    frame[1] = header.flags;
    // Multi-byte fields are written high byte first.
    frame[2] = static_cast<uint8_t>(header.length >> 8);
    frame[3] = static_cast<uint8_t>(header.length & 0xFF);
    frame[4] = static_cast<uint8_t>(header.group >> 8);
    frame[5] = static_cast<uint8_t>(header.group & 0xFF);
    frame[6] = header.sequence;
    frame[7] = header.command;
    std::copy(payload.begin(), payload.end(), frame.begin() + kSmpHeaderBytes);
    return frame;
}

std::vector<SmpRequest> SmpRequestAssembler::Add(const Bytes& bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<SmpRequest> requests;
    // A frame is read once its 8 header bytes are in. With length 0x0010 it needs 24 bytes in all,
    // so with 20 buffered it waits for the next write.
    while (buffer_.size() >= kSmpHeaderBytes) {
        SmpRequest request;
        SmpHeader& header = request.header;
        header.operation = buffer_[0];
        header.flags = buffer_[1];
        header.length = static_cast<uint16_t>((buffer_[2] << 8) | buffer_[3]);
        header.group = static_cast<uint16_t>((buffer_[4] << 8) | buffer_[5]);
        header.sequence = buffer_[6];
        header.command = buffer_[7];
        const size_t total = kSmpHeaderBytes + header.length;
        // This is checked before waiting, so an oversized frame is dropped as soon as its header
        // arrives, together with every byte buffered after it.
        if (total > kSmpMaxRequest) {
            // More than the server's buffer holds: the frame is lost.
            buffer_.clear();
            break;
        }
        if (buffer_.size() < total) {
            break;
        }
        request.payload.assign(buffer_.begin() + kSmpHeaderBytes, buffer_.begin() + total);
        buffer_.erase(buffer_.begin(), buffer_.begin() + total);
        requests.push_back(std::move(request));
    }
    return requests;
}

}  // namespace QeltSim
