/*
 * Builds the CBOR payloads of the image requests, each returned as a new byte vector for the
 * caller to wrap in an SMP frame. Every builder writes a map header whose count matches the
 * key/value pairs that follow, so adding or removing a key means changing that count too.
 * UploadChunk is called once per exchange with the offset the device reported, and reports through
 * chunkLength how many image bytes that request carried.
 */
#include "smp/ImageRequests.h"

#include <algorithm>
#include <array>
#include <span>

#include "smp/SimpleCBOR.h"

namespace Qelt::BLE::ImageRequests {

namespace cbor = SimpleCBOR;

std::vector<uint8_t> EmptyMap() {
    std::vector<uint8_t> out;
    cbor::encodeMapHeader(out, 0);
    return out;
}

std::vector<uint8_t> Echo(std::string_view message) {
    std::vector<uint8_t> out;
    cbor::encodeMapHeader(out, 1);
    cbor::encodeString(out, "d");
    cbor::encodeString(out, message);
    return out;
}

std::vector<uint8_t> Test(const uint8_t* hash) {
    std::vector<uint8_t> out;
    cbor::encodeMapHeader(out, 2);
    cbor::encodeString(out, "hash");
    cbor::encodeBytes(out, std::span<const uint8_t>(hash, kHashSize));
    cbor::encodeString(out, "confirm");
    cbor::encodeBool(out, false);
    return out;
}

std::vector<uint8_t> Confirm() {
    std::vector<uint8_t> out;
    cbor::encodeMapHeader(out, 1);
    cbor::encodeString(out, "confirm");
    cbor::encodeBool(out, true);
    return out;
}

std::vector<uint8_t> UploadChunk(const uint8_t* image, uint32_t size, uint32_t offset,
                                 uint32_t& chunkLength) {
    const bool first = offset == 0;
    // The chunk is the rest of the image, capped by the limit for its position. For example, a
    // 500-byte image gives 156 bytes at offset 0 and 60 bytes at offset 440. Offset must stay
    // below size, or the unsigned subtraction wraps.
    chunkLength = std::min(size - offset, first ? kFirstChunkMax : kLaterChunkMax);
    const std::span<const uint8_t> chunk(image + offset, chunkLength);
    std::vector<uint8_t> out;
    // Reserving only avoids regrowth; a longer encoding still fits, because the vector grows as
    // needed.
    out.reserve(chunkLength + 64);
    // Only the request at offset 0 carries the image length and the "sha" field; later requests
    // carry just their data and offset.
    if (first) {
        // The image hash is not known to the library; zeros stand for it.
        static constexpr std::array<uint8_t, kHashSize> kNoHash{};
        cbor::encodeMapHeader(out, 4);
        cbor::encodeString(out, "data");
        cbor::encodeBytes(out, chunk);
        cbor::encodeString(out, "len");
        cbor::encodeUnsigned(out, size);
        cbor::encodeString(out, "off");
        cbor::encodeUnsigned(out, 0);
        cbor::encodeString(out, "sha");
        cbor::encodeBytes(out, kNoHash);
    } else {
        cbor::encodeMapHeader(out, 2);
        cbor::encodeString(out, "data");
        cbor::encodeBytes(out, chunk);
        cbor::encodeString(out, "off");
        cbor::encodeUnsigned(out, offset);
    }
    return out;
}

}  // namespace Qelt::BLE::ImageRequests
