// The firmware image exports over the handle table, with fake devices behind
// the handles: argument checks after the handle, results and messages at the
// boundary, the progress callback with the caller's handle and data.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "api/HandleManager.h"
#include "base/ApiException.h"
#include "qeltble.h"
#include "smp/SmpFrame.h"

using namespace Qelt::BLE;
using QeltTest::AddFake;
using QeltTest::FakeDevice;

namespace {

using Bytes = std::vector<uint8_t>;

// AddFake puts fakes in the process-wide table that the exports use, so every handle is closed
// after each test.
class ImageExports : public ::testing::Test {
protected:
    void TearDown() override { HandleManager::GetInstance().CloseAll(); }
};

// Copies the error text into a std::string so that comparisons are by content.
std::string LastError() {
    return QELTBLE_GetLastErrorText();
}

// A response frame around a payload.
Bytes Response(const Bytes& payload) {
    // Wraps the payload in an SMP frame; the fakes return such a frame as the reply to each
    // request.
    return BuildSmpFrame(3, 1, 0, 0, payload);
}

// Records what the progress callback received: the handle passed, every offset in order, and the
// last total.
struct ProgressSeen {
    QELTBLE_HANDLE handle = 0;
    std::vector<uint32_t> offsets;
    uint32_t total = 0;
};

void OnProgress(QELTBLE_HANDLE handle, uint32_t offset, uint32_t total, void* userData) {
    auto* seen = static_cast<ProgressSeen*>(userData);
    seen->handle = handle;
    seen->offsets.push_back(offset);
    seen->total = total;
}

}  // namespace

// Each case has a valid handle and exactly one bad argument. Every call must return invalid
// argument with its own text, send nothing to the device and leave size and count as they were.
TEST_F(ImageExports, ArgumentsAreCheckedAfterTheHandle) {
    auto [device, handle] = AddFake("AB-0001.00.01");
    char text[8];
    uint32_t size = sizeof text;
    uint32_t zero = 0;
    QELTBLE_IMAGE_INFORMATION images[1];
    uint32_t count = 1;
    const uint8_t data[4] = {};
    // 256 characters, one more than the longest message that is accepted.
    const std::string tooLong(256, 'x');
    const struct {
        std::function<int32_t()> call;
        const char* message;
    } cases[] = {
        {[&] { return QELTBLE_Echo(handle, nullptr, text, &size); }, "Message must not be null."},
        {[&] { return QELTBLE_Echo(handle, "hi", nullptr, &size); },
         "Response buffer and size must not be null."},
        {[&] { return QELTBLE_Echo(handle, "hi", text, nullptr); },
         "Response buffer and size must not be null."},
        {[&] { return QELTBLE_Echo(handle, "hi", text, &zero); },
         "Response buffer size must be non-zero."},
        {[&] { return QELTBLE_Echo(handle, tooLong.c_str(), text, &size); },
         "Message too long for echo."},
        {[&] { return QELTBLE_ListImages(handle, nullptr, &count); },
         "Images array and count must not be null."},
        {[&] { return QELTBLE_ListImages(handle, images, nullptr); },
         "Images array and count must not be null."},
        {[&] { return QELTBLE_UploadImage(handle, nullptr, 4, nullptr, nullptr, nullptr); },
         "Image data and size must be valid."},
        {[&] { return QELTBLE_UploadImage(handle, data, 0, nullptr, nullptr, nullptr); },
         "Image data and size must be valid."},
        {[&] { return QELTBLE_TestImage(handle, nullptr); }, "Image hash must not be null."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), QELTBLE_ERROR_INVALID_ARGUMENT) << c.message;
        EXPECT_EQ(LastError(), c.message);
    }
    EXPECT_TRUE(device->smpFrames.empty()) << "nothing is sent for a refused argument";
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(count, 1u);

    // 255 bytes are the longest message echoed.
    const std::string longest(255, 'x');
    // The reply's payload carries the echoed text "x", which the export copies into text.
    device->smpResponder = [](const Bytes&) { return Response({0xA1, 0x61, 'r', 0x61, 'x'}); };
    EXPECT_EQ(QELTBLE_Echo(handle, longest.c_str(), text, &size), 0);
    EXPECT_STREQ(text, "x");
}

// Shows how failures from the device map to return codes and last-error text, and which time-out
// each command passes.
TEST_F(ImageExports, ResultsAtTheBoundary) {
    auto [device, handle] = AddFake("AB-0001.00.01");
    // No answer: the device's exchange times out with a plain runtime error.
    device->smpResponder = [](const Bytes&) -> Bytes {
        throw std::runtime_error("SMP command timed out waiting for response");
    };
    // A plain runtime error becomes the general error code and keeps its message.
    EXPECT_EQ(QELTBLE_ResetDevice(handle), QELTBLE_ERROR_GENERAL);
    EXPECT_EQ(LastError(), "SMP command timed out waiting for response");
    // The reset exchange waits 2000 ms.
    EXPECT_EQ(device->smpTimeouts.back(), 2000u);

    device->smpResponder = [](const Bytes&) -> Bytes {
        throw ApiException("Could not find characteristic 'DA2E7828-FBCE-4E01-AE9E-261174997C48'.",
                           QELTBLE_ERROR_COMMUNICATION);
    };
    // An ApiException keeps its own code and text through the export.
    EXPECT_EQ(QELTBLE_ConfirmImage(handle), QELTBLE_ERROR_COMMUNICATION);
    EXPECT_EQ(LastError(), "Could not find characteristic 'DA2E7828-FBCE-4E01-AE9E-261174997C48'.");

    device->smpResponder = [](const Bytes&) { return Response({0xA1, 0x62, 'r', 'c', 0x02}); };
    // A reply that arrives but reports a failure gives the general error with the command's own
    // message.
    EXPECT_EQ(QELTBLE_EraseImage(handle), QELTBLE_ERROR_GENERAL);
    EXPECT_EQ(LastError(), "Erase image failed.");
    // The erase exchange waits 30000 ms, longer than the reset.
    EXPECT_EQ(device->smpTimeouts.back(), 30000u);

    // With this reply the listing succeeds with count 0, although the array has room for two.
    device->smpResponder = [](const Bytes&) { return Response({0xA0}); };
    QELTBLE_IMAGE_INFORMATION images[2];
    uint32_t count = 2;
    EXPECT_EQ(QELTBLE_ListImages(handle, images, &count), QELTBLE_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(ImageExports, UploadReportsProgressWithTheCallersHandleAndData) {
    auto [device, handle] = AddFake("AB-0001.00.01");
    device->smpResponder = [](const Bytes&) { return Response({0xA0}); };
    // 400 bytes go out in three frames. The offsets 156, 372 and 400 mean chunks of 156, 216 and
    // 28 bytes, so the first chunk is smaller than the second.
    const Bytes image(400, 0x5A);
    ProgressSeen seen;
    int reserved = 0;
    EXPECT_EQ(QELTBLE_UploadImage(handle, image.data(), 400, &reserved, OnProgress, &seen), 0);
    EXPECT_EQ(seen.handle, handle);
    EXPECT_EQ(seen.offsets, (std::vector<uint32_t>{156, 372, 400}));
    EXPECT_EQ(seen.total, 400u);
    EXPECT_EQ(device->smpFrames.size(), 3u);
    // Without a callback the upload runs the same.
    EXPECT_EQ(QELTBLE_UploadImage(handle, image.data(), 400, nullptr, nullptr, nullptr), 0);
    // Three more frames: the second upload sends the whole image again.
    EXPECT_EQ(device->smpFrames.size(), 6u);
}

namespace {

// Closes the uploading device from its own progress callback, once.
void CloseOnProgress(QELTBLE_HANDLE handle, uint32_t, uint32_t, void* userData) {
    auto* calls = static_cast<int*>(userData);
    ++*calls;
    QELTBLE_HANDLE closing = handle;
    // The close succeeds because the callback runs on the caller's thread, not on a device thread.
    EXPECT_EQ(QELTBLE_CloseDevice(&closing), QELTBLE_SUCCESS);
}

}  // namespace

// The progress callback runs on the caller's thread, where closing the
// device is allowed: the upload must not go on with the device it resolved
// at the start, which is gone by then.
TEST_F(ImageExports, ClosingTheDeviceFromTheProgressCallbackEndsTheUpload) {
    // Counts the frames the fake answers. It is a shared_ptr copied into the responder that the
    // device owns.
    auto sent = std::make_shared<int>(0);
    bool destroyed = false;
    auto owned = std::make_unique<FakeDevice>("AB-0001.00.01", [&destroyed] { destroyed = true; });
    owned->smpResponder = [sent](const Bytes&) {
        ++*sent;
        return Response({0xA0});
    };
    const QELTBLE_HANDLE handle = HandleManager::GetInstance().AddDevice(std::move(owned));
    const Bytes image(400, 0x5A);
    int calls = 0;
    // After the first chunk the upload finds its handle gone and returns invalid handle instead of
    // sending more.
    EXPECT_EQ(QELTBLE_UploadImage(handle, image.data(), 400, nullptr, CloseOnProgress, &calls),
              QELTBLE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid device handle.");
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(*sent, 1) << "nothing is sent after the close";
    EXPECT_EQ(calls, 1);
}
