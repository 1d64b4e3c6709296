/*
 * Parses CBOR bytes into an Item tree and writes CBOR heads and strings. Decoder walks the data
 * with a single cursor, pos_: it reads an initial byte and its argument, then the content or the
 * children, recursively. Depth and the running count items_ bound the work, and any truncation,
 * reserved encoding or stray break fails the whole decode. Writer appends each head in its
 * shortest form, followed by any content.
 */
#include "SmpCbor.h"

namespace QeltSim::SmpCbor {

namespace {

// The additional-information value that marks an indefinite length, and the byte that closes such
// an item.
constexpr uint8_t kIndefinite = 31;
constexpr uint8_t kBreak = 0xFF;

class Decoder {
public:
    Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool ReadItem(Item& item, int depth) {
        // The top level is depth 0, so 17 levels of nesting are accepted. items_ counts every item
        // read, including chunks and tag wrappers.
        if (depth > kMaxDepth || ++items_ > kMaxItems || pos_ >= size_) {
            return false;
        }
        // The top three bits give the major type and the low five the additional information: 0x83
        // is major type 4 with 3, an array of three items.
        const uint8_t initial = data_[pos_++];
        const uint8_t majorType = initial >> 5;
        const uint8_t info = initial & 0x1F;
        if (majorType == 7) {
            return ReadSimple(item, info);
        }
        if (info == kIndefinite) {
            return ReadIndefinite(item, majorType, depth);
        }
        uint64_t argument = 0;
        if (!ReadArgument(info, argument)) {
            return false;
        }
        switch (majorType) {
            case 0:
                item.kind = Item::Kind::Unsigned;
                item.number = argument;
                return true;
            case 1:
                item.kind = Item::Kind::Negative;
                item.number = argument;
                return true;
            case 2:
            case 3:
                item.kind = majorType == 2 ? Item::Kind::Bytes : Item::Kind::Text;
                return ReadContent(argument, item.content);
            case 4:
            case 5: {
                item.kind = majorType == 4 ? Item::Kind::Array : Item::Kind::Map;
                // Every child takes at least one byte: a count beyond the
                // data cannot be complete.
                const uint64_t children = majorType == 4 ? argument : 2 * argument;
                // argument > size_ is checked first so that 2 * argument cannot overflow. For the
                // map A1 61 61 01, one entry needs two children and three bytes remain.
                if (argument > size_ || children > size_ - pos_) {
                    return false;
                }
                item.children.resize(static_cast<size_t>(children));
                for (Item& child : item.children) {
                    if (!ReadItem(child, depth + 1)) {
                        return false;
                    }
                }
                return true;
            }
            // Major type 6: the tag number is read and dropped, and depth + 1 keeps chains of tags
            // within kMaxDepth.
            default:
                // A tag: the tagged item stands for itself.
                return ReadItem(item, depth + 1);
        }
    }

private:
    // Info below 24 is the value itself, while 24 to 27 take 1, 2, 4 or 8 big-endian bytes (19 01
    // 00 gives 256). Info 28 to 30 is refused.
    bool ReadArgument(uint8_t info, uint64_t& argument) {
        if (info < 24) {
            argument = info;
            return true;
        }
        if (info > 27) {
            return false;
        }
        const size_t bytes = size_t{1} << (info - 24);
        if (bytes > size_ - pos_) {
            return false;
        }
        argument = 0;
        for (size_t i = 0; i < bytes; ++i) {
            argument = (argument << 8) | data_[pos_++];
        }
        return true;
    }

    // The length is checked against the remaining bytes before any copy, so the cast to size_t
    // cannot truncate.
    bool ReadContent(uint64_t length, Bytes& content) {
        if (length > size_ - pos_) {
            return false;
        }
        content.insert(content.end(), data_ + pos_, data_ + pos_ + length);
        pos_ += static_cast<size_t>(length);
        return true;
    }

    bool ReadSimple(Item& item, uint8_t info) {
        switch (info) {
            case 20:
                item.kind = Item::Kind::False;
                return true;
            case 21:
                item.kind = Item::Kind::True;
                return true;
            case 22:
                item.kind = Item::Kind::Null;
                return true;
            case kIndefinite:
                // A break outside an indefinite item.
                return false;
            // Unassigned simple values and floats are kept only as Other; ReadArgument skips their
            // following 1, 2, 4 or 8 bytes.
            default: {
                uint64_t ignored = 0;
                item.kind = Item::Kind::Other;
                return ReadArgument(info, ignored);
            }
        }
    }

    // Consumes the break byte only when it comes next. At the end of the data it returns false,
    // and the caller's next read then fails.
    bool AtBreak() {
        if (pos_ < size_ && data_[pos_] == kBreak) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool ReadIndefinite(Item& item, uint8_t majorType, int depth) {
        switch (majorType) {
            case 2:
            case 3:
                item.kind = majorType == 2 ? Item::Kind::Bytes : Item::Kind::Text;
                // Chunks of definite strings of the same type.
                while (!AtBreak()) {
                    // Each chunk must be a definite string of the same major type. Running out of
                    // data before the break fails here.
                    if (pos_ >= size_ || data_[pos_] >> 5 != majorType ||
                        (data_[pos_] & 0x1F) == kIndefinite) {
                        return false;
                    }
                    Item chunk;
                    if (!ReadItem(chunk, depth + 1)) {
                        return false;
                    }
                    item.content.insert(item.content.end(), chunk.content.begin(),
                                        chunk.content.end());
                }
                return true;
            case 4:
            case 5:
                item.kind = majorType == 4 ? Item::Kind::Array : Item::Kind::Map;
                // A map reads both key and value before looking for a break, so a break between
                // them reaches ReadSimple and is refused.
                while (!AtBreak()) {
                    const int perEntry = majorType == 4 ? 1 : 2;
                    for (int i = 0; i < perEntry; ++i) {
                        item.children.emplace_back();
                        if (!ReadItem(item.children.back(), depth + 1)) {
                            return false;
                        }
                    }
                }
                return true;
            default:
                // Integers and tags have no indefinite form.
                return false;
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t items_ = 0;
};

}  // namespace

// Compares the bytes exactly, without normalisation; any other kind never matches.
bool Item::IsText(std::string_view text) const {
    return kind == Kind::Text &&
           std::string_view(reinterpret_cast<const char*>(content.data()), content.size()) == text;
}

const Item* Item::Find(std::string_view key) const {
    if (kind != Kind::Map) {
        return nullptr;
    }
    // Steps over key-value pairs, passing over non-text keys; the first match wins.
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
        if (children[i].IsText(key)) {
            return &children[i + 1];
        }
    }
    return nullptr;
}

std::optional<Item> Decode(const uint8_t* data, size_t size) {
    // A null pointer is refused even when size is 0.
    if (data == nullptr) {
        return std::nullopt;
    }
    Decoder decoder(data, size);
    Item item;
    if (!decoder.ReadItem(item, 0)) {
        return std::nullopt;
    }
    return item;
}

void Writer::Text(std::string_view text) {
    // The head carries the text's length in bytes, not in characters.
    Head(3, text.size());
    out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::ByteString(const uint8_t* data, size_t size) {
    Head(2, size);
    // With size 0 the data is never read, so it may be null.
    if (size != 0) {
        out_.insert(out_.end(), data, data + size);
    }
}

// Picks the shortest head. For example, 500 exceeds 0xFF but fits 0xFFFF, so it takes info 25 and
// two bytes, giving 19 01 F4 as an unsigned value.
void Writer::Head(uint8_t majorType, uint64_t argument) {
    const uint8_t type = static_cast<uint8_t>(majorType << 5);
    if (argument < 24) {
        out_.push_back(static_cast<uint8_t>(type | argument));
        return;
    }
    int bytes = 8;
    uint8_t info = 27;
    if (argument <= 0xFF) {
        bytes = 1;
        info = 24;
    } else if (argument <= 0xFFFF) {
        bytes = 2;
        info = 25;
    } else if (argument <= 0xFFFFFFFF) {
        bytes = 4;
        info = 26;
    }
    out_.push_back(static_cast<uint8_t>(type | info));
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out_.push_back(static_cast<uint8_t>(argument >> shift));
    }
}

}  // namespace QeltSim::SmpCbor
