// An SMP response as it comes over the air: split into notifications,
// collected by the response assembler, then read by every reader of
// responses (rc and offset, echo, image list). The first input byte is the
// caller's record capacity for the image list (0 to 7), the second the size
// of each notification (0: all in one); the rest is the data notified.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzOutcome.h"
#include "smp/ImageResponses.h"
#include "smp/SmpFrame.h"
#include "smp/SmpResponseAssembler.h"

using namespace Qelt::BLE;
using Qelt::BLE::Fuzz::Require;

namespace {

volatile unsigned g_sink;

void ReadResponse(const std::vector<uint8_t>& response, uint32_t capacity) {
    uint32_t offset = 12345;
    const int32_t rc = parseSmpResponse(response, &offset);
    Require(rc == parseSmpResponse(response, nullptr), "rc does not depend on the offset pointer");
    if (response.size() <= kSmpHeaderSize) {
        Require(rc == -1 && offset == 12345, "a bare header is no response");
    }

    std::string text;
    ImageResponses::ParseEcho(response, text);
    Require(text.size() <= response.size(), "echoed text from inside the response");

    // Exactly the capacity: a record written beyond it is a heap overflow.
    std::vector<QELTBLE_IMAGE_INFORMATION> images(capacity);
    uint32_t count = 99;
    const auto result = ImageResponses::ParseImageList(response, images.data(), capacity, count);
    Require(count <= capacity, "no more records than room");
    if (result != ImageResponses::ImageListResult::Ok) {
        Require(count == 0, "a failed list reports no records");
    }
    unsigned sum = static_cast<unsigned>(rc) + offset + static_cast<unsigned>(text.size());
    for (uint32_t i = 0; i < count; ++i) {
        const QELTBLE_IMAGE_INFORMATION& image = images[i];
        Require(std::memchr(image.version, '\0', sizeof image.version) != nullptr,
                "version is terminated");
        Require((image.flags & ~0x07) == 0, "only the three flags");
        for (const uint8_t byte : image.reserved) {
            Require(byte == 0, "reserved bytes are zero");
        }
        sum += image.slot + image.hash[0];
    }
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint32_t capacity = input[0] % 8;
    const size_t piece = input[1];
    const uint8_t* data = input + 2;
    const size_t length = size - 2;

    // The data read as a whole response.
    ReadResponse(std::vector<uint8_t>(data, data + length), capacity);

    // The data notified piece by piece.
    SmpResponseAssembler assembler;
    assembler.Begin();
    bool completed = false;
    for (size_t at = 0; at < length || length == 0;) {
        const size_t n = piece == 0 ? length : std::min(piece, length - at);
        const bool done = assembler.Add(data + at, n);
        Require(!(done && completed), "completes once");
        completed = completed || done;
        at += n;
        if (n == 0) {
            break;
        }
    }
    Require(assembler.Complete() == completed, "complete as reported");
    const std::vector<uint8_t> response = assembler.Take();
    if (completed) {
        Require(response.size() >= assembler.ExpectedLength(), "complete means all announced");
        Require(length >= kSmpHeaderSize &&
                    response.size() >= kSmpHeaderSize + ((data[2] << 8) | data[3]),
                "the announced length arrived");
        ReadResponse(response, capacity);
    } else {
        Require(response.empty(), "an incomplete response is not handed out");
    }
    return 0;
}
