// Reading the answers of the echo and image-list commands. Both come over
// the air, so they are read tolerantly (SimpleCBOR's rules): unknown keys and
// values of unexpected types are skipped, nothing is read outside the
// response, and no more records are written than the caller has room for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qeltble.h"

namespace Qelt::BLE::ImageResponses {

enum class EchoResult {
    Ok,
    InvalidFormat,  // shorter than a header and one byte, or the payload is no map
    MissingText,    // the map has no "r"
};

// The echoed text: the value of the first "r" of the response map, empty
// when that value is not a complete text string.
EchoResult ParseEcho(const std::vector<uint8_t>& response, std::string& text);

enum class ImageListResult {
    Ok,
    TooShort,  // no more than the header
    NotMap,    // the payload is no map
};

// Fills `images` from the "images" array of the response: one record for
// each element that is a map, in order, until `capacity` records are
// filled; `count` receives the number filled (0 on failure). Each record is
// zeroed before it is filled: "slot" (its low byte), "version" (a text,
// cut to 31 bytes), "hash" (a byte string of exactly 32 bytes), and the
// flags "confirmed", "pending" and "active" when their value is true.
ImageListResult ParseImageList(const std::vector<uint8_t>& response,
                               QELTBLE_IMAGE_INFORMATION* images, uint32_t capacity,
                               uint32_t& count);

}  // namespace Qelt::BLE::ImageResponses
