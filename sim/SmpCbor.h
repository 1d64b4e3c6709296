// The CBOR (RFC 8949) an SMP server reads and writes: a decoder of whole
// items into a small tree, and a writer of the forms the responses use. The
// simulated amplifier decodes every request payload with it; anything that
// is not well-formed CBOR, nests deeper than kMaxDepth or holds more than
// kMaxItems items is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BusValue.h"

namespace QeltSim::SmpCbor {

inline constexpr int kMaxDepth = 16;
inline constexpr size_t kMaxItems = 4096;

struct Item {
    enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, False, True, Null, Other };
    Kind kind = Kind::Null;
    // Unsigned: the value; Negative: -1 - value.
    uint64_t number = 0;
    // Bytes and Text: the content (an indefinite string's chunks joined).
    Bytes content;
    // Array: the elements; Map: keys and values, alternating.
    std::vector<Item> children;

    bool IsText(std::string_view text) const;
    // The value of the first entry whose key is the text `key`, in a map.
    const Item* Find(std::string_view key) const;
};

// Decodes the first item of the data; bytes after it are ignored. Nothing
// when the data does not start with a complete, well-formed item.
std::optional<Item> Decode(const uint8_t* data, size_t size);

class Writer {
public:
    void Map(uint64_t entries) { Head(5, entries); }
    void Array(uint64_t elements) { Head(4, elements); }
    void Text(std::string_view text);
    void ByteString(const uint8_t* data, size_t size);
    void Unsigned(uint64_t value) { Head(0, value); }
    void Bool(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }

    const Bytes& Data() const { return out_; }

private:
    void Head(uint8_t majorType, uint64_t argument);
    Bytes out_;
};

}  // namespace QeltSim::SmpCbor
