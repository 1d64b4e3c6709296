// The frames of the Simple Management Protocol (SMP) that carry firmware
// image management over the amplifier's SMP characteristic: an 8-byte header
// (operation, flags, payload length, group, sequence number, command id; all
// multi-byte fields big-endian) followed by one CBOR map.
//
// BuildSmpFrame wraps a request payload; parseSmpResponse reads the two
// fields every response may carry, "rc" (the device's result code) and "off"
// (where an upload continues). A response is read tolerantly: its header is
// not compared with the request's, unknown keys are skipped, and malformed
// CBOR yields -1 or zero values, never a read outside the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Qelt::BLE {

// The SMP service and its one characteristic: requests are written to it,
// responses arrive as its notifications.
inline constexpr const char* kSmpServiceUuid = "8D53DC1D-1DB7-4CD3-868B-8A527460AA84";
inline constexpr const char* kSmpCharacteristicUuid = "DA2E7828-FBCE-4E01-AE9E-261174997C48";

inline constexpr size_t kSmpHeaderSize = 8;

// Operations of a request.
inline constexpr uint8_t kSmpOperationRead = 0;
inline constexpr uint8_t kSmpOperationWrite = 2;

// Command groups.
inline constexpr uint16_t kSmpGroupOs = 0;
inline constexpr uint16_t kSmpGroupImage = 1;

// The payload length field of the header is 16 bits wide.
inline constexpr size_t kSmpMaxPayload = 0xFFFF;

// The header followed by `payload` unchanged. Throws std::length_error for a
// payload longer than kSmpMaxPayload; the commands never build one.
std::vector<uint8_t> BuildSmpFrame(uint8_t operation, uint16_t group, uint8_t sequence,
                                   uint8_t commandId, const std::vector<uint8_t>& payload);

// The "rc" of a response (0 when it has none), or -1 when the response is not
// a header followed by a CBOR map. When `offset` is not null, an "off" in the
// map replaces the value it points to; it is left alone otherwise. An "rc"
// or "off" whose value is cut off at the end of the data reads as 0.
int32_t parseSmpResponse(const std::vector<uint8_t>& response, uint32_t* offset);

}  // namespace Qelt::BLE
