/*
 * Runs SMP image-management and OS commands over a caller-given exchange that sends one request
 * frame and returns the response bytes. Each public command builds its payload with ImageRequests
 * and frames it with its own sequence counter through Run. It then checks the answer through
 * ImageResponses or parseSmpResponse and throws ApiException with QELTBLE_ERROR_GENERAL on
 * failure. UploadImage repeats the exchange chunk by chunk, follows the offset the device returns,
 * and gives up when that offset stops advancing.
 */
#include "smp/ImageCommands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ApiException.h"
#include "smp/ImageRequests.h"
#include "smp/ImageResponses.h"
#include "smp/SmpFrame.h"

namespace Qelt::BLE::ImageCommands {

namespace {

// Command ids within their groups.
constexpr uint8_t kEchoCommand = 0;
constexpr uint8_t kResetCommand = 5;
// Listing, testing and confirming images all use this one command; the operation and payload tell
// them apart.
constexpr uint8_t kImageStateCommand = 0;
constexpr uint8_t kUploadCommand = 1;
constexpr uint8_t kEraseCommand = 5;

constexpr size_t kUploadMessageSize = 160;

// One command's request: where it goes, and the counter its frames number
// themselves with. Each command has a counter of its own, shared by all
// devices and threads; responses are not matched against it.
struct Command {
    uint8_t operation;
    uint16_t group;
    uint8_t id;
    // Refers to the static counter declared in each command function, which outlives every Command
    // built from it.
    std::atomic<uint8_t>& sequence;
};

std::vector<uint8_t> Run(const Exchange& exchange, const Command& command,
                         const std::vector<uint8_t>& payload, uint32_t timeoutMs) {
    // fetch_add on an 8-bit counter wraps from 255 to 0.
    const uint8_t sequence = command.sequence.fetch_add(1);
    return exchange(BuildSmpFrame(command.operation, command.group, sequence, command.id, payload),
                    timeoutMs);
}

// Marked noreturn, so the switch cases that call it need no break.
[[noreturn]] void Fail(const std::string& message) {
    throw ApiException(message, QELTBLE_ERROR_GENERAL);
}

std::string UploadFailure(uint32_t offset, uint32_t size, int32_t rc) {
    char text[kUploadMessageSize];
    // snprintf truncates a message longer than the buffer rather than writing past it.
    std::snprintf(text, sizeof text,
                  "Upload failed at offset %u/%u: SMP rc=%d (MCUboot: 1=EINVAL, 2=ENOENT, 5=EIO, "
                  "8=ENOMEM, 22=BAD_FORMAT, 28=ENOSPC)",
                  offset, size, rc);
    return text;
}

std::string UploadStalled(uint32_t offset, uint32_t size) {
    char text[kUploadMessageSize];
    std::snprintf(text, sizeof text,
                  "Upload stalled at offset %u/%u: the device did not advance the offset in %u "
                  "consecutive exchanges",
                  offset, size, kUploadStallLimit);
    return text;
}

}  // namespace

void Echo(const Exchange& exchange, const char* message, char* response, uint32_t* responseSize) {
    static std::atomic<uint8_t> sequence{0};
    const std::vector<uint8_t> answer =
        Run(exchange, {kSmpOperationWrite, kSmpGroupOs, kEchoCommand, sequence},
            ImageRequests::Echo(message), kEchoTimeoutMs);
    std::string text;
    switch (ImageResponses::ParseEcho(answer, text)) {
        case ImageResponses::EchoResult::InvalidFormat:
            Fail(kEchoFormatMessage);
        case ImageResponses::EchoResult::MissingText:
            Fail(kEchoMissingTextMessage);
        case ImageResponses::EchoResult::Ok:
            break;
    }
    // Keeps one byte for the terminator and reports the length without it. A buffer of 8 and the
    // text "hello world" give "hello w" and a size of 7.
    const uint32_t copied = static_cast<uint32_t>(std::min<size_t>(text.size(), *responseSize - 1));
    std::memcpy(response, text.data(), copied);
    response[copied] = '\0';
    *responseSize = copied;
}

void Reset(const Exchange& exchange) {
    static std::atomic<uint8_t> sequence{0};
    // The answer is not inspected.
    Run(exchange, {kSmpOperationWrite, kSmpGroupOs, kResetCommand, sequence},
        ImageRequests::EmptyMap(), kResetTimeoutMs);
}

void ListImages(const Exchange& exchange, QELTBLE_IMAGE_INFORMATION* images, uint32_t* count) {
    static std::atomic<uint8_t> sequence{0};
    // count is the capacity on entry and is zeroed before the exchange, so a failure leaves it at
    // 0.
    const uint32_t capacity = *count;
    *count = 0;
    const std::vector<uint8_t> answer =
        Run(exchange, {kSmpOperationRead, kSmpGroupImage, kImageStateCommand, sequence},
            ImageRequests::EmptyMap(), kListTimeoutMs);
    uint32_t filled = 0;
    switch (ImageResponses::ParseImageList(answer, images, capacity, filled)) {
        case ImageResponses::ImageListResult::TooShort:
            Fail(kImageStateMessage);
        case ImageResponses::ImageListResult::NotMap:
            Fail(kExpectedMapMessage);
        case ImageResponses::ImageListResult::Ok:
            break;
    }
    *count = filled;
}

void TestImage(const Exchange& exchange, const uint8_t* hash) {
    static std::atomic<uint8_t> sequence{0};
    const std::vector<uint8_t> answer =
        Run(exchange, {kSmpOperationWrite, kSmpGroupImage, kImageStateCommand, sequence},
            ImageRequests::Test(hash), kTestTimeoutMs);
    // parseSmpResponse returns the SMP result code, and any nonzero code is a failure.
    if (parseSmpResponse(answer, nullptr) != 0) {
        Fail(kTestFailedMessage);
    }
}

void ConfirmImage(const Exchange& exchange) {
    static std::atomic<uint8_t> sequence{0};
    const std::vector<uint8_t> answer =
        Run(exchange, {kSmpOperationWrite, kSmpGroupImage, kImageStateCommand, sequence},
            ImageRequests::Confirm(), kConfirmTimeoutMs);
    if (parseSmpResponse(answer, nullptr) != 0) {
        Fail(kConfirmFailedMessage);
    }
}

void EraseImage(const Exchange& exchange) {
    static std::atomic<uint8_t> sequence{0};
    const std::vector<uint8_t> answer =
        Run(exchange, {kSmpOperationWrite, kSmpGroupImage, kEraseCommand, sequence},
            ImageRequests::EmptyMap(), kEraseTimeoutMs);
    if (parseSmpResponse(answer, nullptr) != 0) {
        Fail(kEraseFailedMessage);
    }
}

void UploadImage(const Exchange& exchange, const uint8_t* data, uint32_t size,
                 const Progress& progress) {
    static std::atomic<uint8_t> sequence{0};
    uint32_t offset = 0;
    // The furthest offset the device has reported, and the exchanges since
    // it last moved.
    uint32_t furthest = 0;
    uint32_t stalled = 0;
    // An offset that the device reports at or beyond size ends the loop.
    while (offset < size) {
        uint32_t chunkLength = 0;
        const std::vector<uint8_t> request =
            ImageRequests::UploadChunk(data, size, offset, chunkLength);
        const std::vector<uint8_t> answer =
            Run(exchange, {kSmpOperationWrite, kSmpGroupImage, kUploadCommand, sequence}, request,
                kUploadTimeoutMs);
        // The device says where the next chunk starts; without an "off" it
        // took the whole chunk.
        uint32_t next = offset + chunkLength;
        // A failure reports the offset where the failed chunk started, not next.
        const int32_t rc = parseSmpResponse(answer, &next);
        if (rc != 0) {
            Fail(UploadFailure(offset, size, rc));
        }
        offset = next;
        if (progress) {
            progress(offset, size);
        }
        // Only a new furthest offset resets the count. A repeated or smaller offset counts as a
        // stall, and kUploadStallLimit such exchanges in a row throw.
        if (offset > furthest) {
            furthest = offset;
            stalled = 0;
        } else if (++stalled >= kUploadStallLimit) {
            Fail(UploadStalled(offset, size));
        }
    }
}

}  // namespace Qelt::BLE::ImageCommands
