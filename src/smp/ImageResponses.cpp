/*
 * Reads the echo and image-list responses that follow the 8-byte SMP header, walking the top-level
 * CBOR map with MapIterator. Every value it does not use is skipped, so the walk stays on the next
 * key. ParseImageList hands the "images" array to ReadImages, which zeroes each record and passes
 * map elements to ReadImage. ReadImage fills the record key by key, and ReadFlag sets its flag
 * bits. The position passed by reference is the state these helpers share: each leaves it just
 * past what it consumed.
 */
#include "smp/ImageResponses.h"

#include <algorithm>
#include <cstring>

#include "smp/MapIterator.h"
#include "smp/SimpleCBOR.h"
#include "smp/SmpFrame.h"

namespace Qelt::BLE::ImageResponses {

namespace cbor = SimpleCBOR;

namespace {

bool PayloadIsMap(const std::vector<uint8_t>& response) {
    // The top three bits of the first payload byte are the CBOR major type. This reads without a
    // bound check, so callers first make sure the response is longer than the header.
    return response[kSmpHeaderSize] >> 5 == cbor::kMap;
}

bool IsItemOf(const uint8_t* data, uint64_t pos, uint64_t size, uint8_t majorType) {
    // Comparing pos with size first means a position at the end of the data reads as no item,
    // rather than reading past it.
    return pos < size && data[pos] >> 5 == majorType;
}

// Sets `bit` when the value at `pos` is exactly true, then skips the value.
void ReadFlag(const uint8_t* data, uint64_t& pos, uint64_t size, uint8_t bit, uint8_t& flags) {
    // Only the one-byte CBOR true sets the flag; false, the number 1 or any other value leaves it
    // clear, and the value is still skipped.
    if (pos < size && data[pos] == cbor::kTrue) {
        flags |= bit;
    }
    cbor::skipValue(data, pos, size);
}

// Fills `record` (already zeroed) from the image map at `pos` and moves
// `pos` past the map.
void ReadImage(const uint8_t* data, uint64_t& pos, uint64_t size,
               QELTBLE_IMAGE_INFORMATION& record) {
    MapIterator map(data, pos, size);
    std::string key;
    while (map.nextKey(key)) {
        if (key == "slot") {
            // The value is narrowed to its low byte, so a slot of 257 reads as 1.
            record.slot = static_cast<uint8_t>(cbor::readUnsigned(data, map.pos, size));
        } else if (key == "version") {
            if (const auto text = cbor::readText(data, map.pos, size)) {
                // One byte is kept for the NUL, so a 40-byte version text is cut to 31 bytes, as
                // the header states.
                const size_t length = std::min(text->size(), sizeof record.version - 1);
                std::memcpy(record.version, text->data(), length);
                // Ends the text here also when a repeated key replaces a
                // longer one.
                record.version[length] = '\0';
            } else {
                // skipValue runs only when readText yields nothing, so a non-text version leaves
                // the zeroed field and the walk goes on to the next key.
                cbor::skipValue(data, map.pos, size);
            }
        } else if (key == "hash") {
            if (const auto bytes = cbor::readBytes(data, map.pos, size)) {
                // A byte string of any other length is dropped, and the record keeps its zeroed
                // hash.
                if (bytes->size() == sizeof record.hash) {
                    std::memcpy(record.hash, bytes->data(), sizeof record.hash);
                }
            } else {
                cbor::skipValue(data, map.pos, size);
            }
        } else if (key == "confirmed") {
            ReadFlag(data, map.pos, size, QELTBLE_IMAGE_FLAG_CONFIRMED, record.flags);
        } else if (key == "pending") {
            ReadFlag(data, map.pos, size, QELTBLE_IMAGE_FLAG_PENDING, record.flags);
        } else if (key == "active") {
            ReadFlag(data, map.pos, size, QELTBLE_IMAGE_FLAG_ACTIVE, record.flags);
        } else {
            cbor::skipValue(data, map.pos, size);
        }
    }
    // Hands the position past the map back, so ReadImages continues at the next array element.
    pos = map.pos;
}

// Walks the array at `pos`, filling records until `capacity` is reached.
// Returns false when it stopped because the records are full.
bool ReadImages(const uint8_t* data, uint64_t& pos, uint64_t size,
                QELTBLE_IMAGE_INFORMATION* images, uint32_t capacity, uint32_t& count) {
    // For a definite array, head.argument is its element count; an indefinite array ends at the
    // break byte instead.
    const cbor::Head head = cbor::readHead(data, pos, size);
    uint64_t remaining = head.argument;
    while (pos < size) {
        if (head.indefinite) {
            if (data[pos] == cbor::kBreak) {
                ++pos;
                return true;
            }
        } else if (remaining-- == 0) {
            return true;
        }
        // Checked after the end tests, so a full buffer stops the walk only when another element
        // is actually present. Returning false tells ParseImageList to stop reading the map.
        if (count >= capacity) {
            return false;
        }
        QELTBLE_IMAGE_INFORMATION& record = images[count];
        // Zeroing happens before the type check, so a non-map element leaves a zeroed record at
        // images[count]. The next map element overwrites it, because count rises only for maps.
        record = QELTBLE_IMAGE_INFORMATION{};
        if (IsItemOf(data, pos, size, cbor::kMap)) {
            ReadImage(data, pos, size, record);
            ++count;
        } else {
            // A skipped element still uses up one of a definite array's count.
            cbor::skipValue(data, pos, size);
        }
    }
    // Running out of data before the count or the break ends the walk just as a proper end would.
    return true;
}

}  // namespace

EchoResult ParseEcho(const std::vector<uint8_t>& response, std::string& text) {
    text.clear();
    // Needs the header plus one payload byte before PayloadIsMap reads that byte.
    if (response.size() < kSmpHeaderSize + 1 || !PayloadIsMap(response)) {
        return EchoResult::InvalidFormat;
    }
    MapIterator map(response.data(), kSmpHeaderSize, response.size());
    std::string key;
    while (map.nextKey(key)) {
        if (key == "r") {
            // The first "r" ends the parse, and any later "r" is never read. A value that is not
            // text gives empty text but still returns Ok.
            text = cbor::readText(map.data, map.pos, map.size).value_or(std::string());
            return EchoResult::Ok;
        }
        cbor::skipValue(map.data, map.pos, map.size);
    }
    return EchoResult::MissingText;
}

ImageListResult ParseImageList(const std::vector<uint8_t>& response,
                               QELTBLE_IMAGE_INFORMATION* images, uint32_t capacity,
                               uint32_t& count) {
    // Cleared first, so each failure return reports 0 records.
    count = 0;
    if (response.size() <= kSmpHeaderSize) {
        return ImageListResult::TooShort;
    }
    if (!PayloadIsMap(response)) {
        return ImageListResult::NotMap;
    }
    MapIterator map(response.data(), kSmpHeaderSize, response.size());
    std::string key;
    while (map.nextKey(key)) {
        // An "images" value that is not an array is skipped like an unknown key. A second "images"
        // array fills records after the first one's, because count is not reset.
        if (key == "images" && IsItemOf(map.data, map.pos, map.size, cbor::kArray)) {
            if (!ReadImages(map.data, map.pos, map.size, images, capacity, count)) {
                // Stops at full capacity without reading the rest of the map, and still returns
                // Ok.
                break;
            }
        } else {
            cbor::skipValue(map.data, map.pos, map.size);
        }
    }
    // Any response that passed the header and map checks returns Ok, including one with no
    // "images" key and a count of 0.
    return ImageListResult::Ok;
}

}  // namespace Qelt::BLE::ImageResponses
