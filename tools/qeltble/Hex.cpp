// Hexadecimal text to bytes and back.
#include "Hex.h"

#include "Failure.h"

namespace QeltTool {

namespace {

// Gives the value 0 to 15 of a hex digit in either case, and -1 for any other character so that
// ParseHex can report it.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsSeparator(char c) {
    return c == ' ' || c == ':' || c == '-';
}

}  // namespace

// After an optional "0x" the text is read two digits at a time. A separator is skipped only once
// at least one byte has been read, so "01:ff" gives {0x01, 0xff}, while a leading ':' is reported
// as a non-hex character. Empty text, or "0x" alone, gives an empty vector. Positions in the
// messages count from 1.
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& what) {
    std::size_t position = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        position = 2;
    }
    std::vector<uint8_t> bytes;
    while (position < text.size()) {
        if (!bytes.empty() && IsSeparator(text[position])) {
            ++position;
            continue;
        }
        const int high = DigitValue(text[position]);
        if (high < 0) {
            throw UsageError(what + " is not hex: '" + text.substr(position, 1) + "' at position " +
                             std::to_string(position + 1) + " of '" + text + "'");
        }
        // A lone last digit, or a digit followed by a separator as in "1:ff", is rejected rather
        // than read as a one-digit byte.
        if (position + 1 >= text.size() || IsSeparator(text[position + 1])) {
            throw UsageError(what + " is not hex: every byte needs two digits in '" + text + "'");
        }
        const int low = DigitValue(text[position + 1]);
        if (low < 0) {
            throw UsageError(what + " is not hex: '" + text.substr(position + 1, 1) +
                             "' at position " + std::to_string(position + 2) + " of '" + text +
                             "'");
        }
        // For example, "a7" gives 10 * 16 + 7 = 167.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        position += 2;
    }
    return bytes;
}

// For example, {0x01, 0xff} with ':' gives "01:ff". The reserve of three characters per byte
// covers the separator case.
std::string FormatHex(const uint8_t* bytes, std::size_t count, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && separator != '\0') {
            text.push_back(separator);
        }
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace QeltTool
