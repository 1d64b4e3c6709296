// The firmware image commands: echo, reset, image list, test, confirm,
// upload and erase. Each builds its request, wraps it in an SMP frame with
// its own sequence counter, runs its exchanges through `Exchange` with a
// fixed time-out, and reads the answer. Arguments are checked by the exports
// before these run.
//
// Failures are thrown as ApiException with code -1 and the messages below;
// whatever the exchange throws (a time-out, a GATT failure) passes through
// unchanged. Nothing is retried: a failure ends the command at once. Runs
// on the calling thread; the progress callback of an upload runs there too,
// between two chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qeltble.h"

namespace Qelt::BLE::ImageCommands {

// Sends one request frame and returns the complete response frame, or
// throws; `timeoutMs` bounds the wait for the response.
using Exchange =
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame, uint32_t timeoutMs)>;
// Told the offset an upload reached and the image size after each exchange.
using Progress = std::function<void(uint32_t offset, uint32_t total)>;

// Time-out of each exchange.
inline constexpr uint32_t kEchoTimeoutMs = 5000;
inline constexpr uint32_t kResetTimeoutMs = 2000;
inline constexpr uint32_t kListTimeoutMs = 5000;
inline constexpr uint32_t kTestTimeoutMs = 5000;
inline constexpr uint32_t kConfirmTimeoutMs = 5000;
inline constexpr uint32_t kUploadTimeoutMs = 2000;
inline constexpr uint32_t kEraseTimeoutMs = 30000;

// An upload ends once this many consecutive exchanges have not taken the
// offset beyond the furthest one the device has reported. A device resends
// from an earlier offset only to repeat data it did not store, typically the
// last chunk; 16 exchanges let it go back up to 15 chunks (3 KiB) and still
// finish, while a device that never moves on is given up within 16 quick
// exchanges instead of holding the caller forever.
inline constexpr uint32_t kUploadStallLimit = 16;

inline constexpr const char* kEchoFormatMessage = "Invalid echo response format.";
inline constexpr const char* kEchoMissingTextMessage = "Echo response missing 'r' field.";
inline constexpr const char* kImageStateMessage = "Invalid image state response.";
inline constexpr const char* kExpectedMapMessage = "Invalid CBOR: expected map.";
inline constexpr const char* kEraseFailedMessage = "Erase image failed.";
inline constexpr const char* kTestFailedMessage = "Test image failed.";
inline constexpr const char* kConfirmFailedMessage = "Confirm image failed.";

// Echoes `message` (at most 255 bytes) and copies the answer into
// `response`: at most *responseSize - 1 bytes and a NUL; the number copied
// is written to *responseSize, which must not be 0.
void Echo(const Exchange& exchange, const char* message, char* response, uint32_t* responseSize);
// Returns once any complete response has arrived.
void Reset(const Exchange& exchange);
// *count holds the capacity of `images` on entry and the number of records
// filled on return (0 on failure).
void ListImages(const Exchange& exchange, QELTBLE_IMAGE_INFORMATION* images, uint32_t* count);
// `hash` points to 32 bytes.
void TestImage(const Exchange& exchange, const uint8_t* hash);
void ConfirmImage(const Exchange& exchange);
void EraseImage(const Exchange& exchange);
// Uploads `size` (> 0) bytes, the device steering the offset; `progress`
// may be empty.
void UploadImage(const Exchange& exchange, const uint8_t* data, uint32_t size,
                 const Progress& progress);

}  // namespace Qelt::BLE::ImageCommands
