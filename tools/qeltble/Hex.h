// Bytes written as hexadecimal text on the command line (command payloads,
// image hashes) and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QeltTool {

// Two hex digits per byte, upper or lower case, optionally after "0x" and
// optionally with ' ', ':' or '-' between bytes ("01ff", "01 FF", "01:ff").
// `what` names the argument in the UsageError for anything else.
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& what);

// Lower-case hex digits, two per byte, with `separator` between bytes when
// it is not '\0'.
std::string FormatHex(const uint8_t* bytes, std::size_t count, char separator = '\0');

}  // namespace QeltTool
