// Firmware image exports. Each resolves its handle before it checks its
// other arguments, then runs its command over the device's SMP exchange,
// resolving the handle again for each exchange.
#include <cstring>
#include <vector>

#include "api/CallFrame.h"
#include "api/HandleManager.h"
#include "qeltble.h"
#include "smp/ImageCommands.h"

using namespace Qelt::BLE;

namespace {

constexpr std::size_t kEchoMessageMax = 255;

IDevice& Lookup(QELTBLE_HANDLE handle) {
    return *HandleManager::GetInstance().GetDeviceFromHandle(handle);
}

// An unknown handle gives 1 before any argument is looked at.
void CheckOpen(QELTBLE_HANDLE handle) {
    Lookup(handle);
}

void Require(bool condition, const char* message) {
    if (!condition) {
        throw ApiException(message, QELTBLE_ERROR_INVALID_ARGUMENT);
    }
}

// Resolves the handle again for every exchange: between the chunks of an
// upload the progress callback runs on the caller's thread, which may close
// the device; the next chunk then fails with "Invalid device handle." rather
// than reaching a device that is gone.
ImageCommands::Exchange ExchangeWith(QELTBLE_HANDLE handle) {
    return [handle](const std::vector<uint8_t>& frame, uint32_t timeoutMs) {
        return Lookup(handle).SendSmpCommand(frame.data(), static_cast<uint32_t>(frame.size()),
                                             timeoutMs);
    };
}

}  // namespace

extern "C" {

QELTBLE_API int32_t QELTBLE_Echo(QELTBLE_HANDLE handle, const char* message, char* response,
                                 uint32_t* responseSize) {
    return CallFrame([&]() -> int32_t {
        CheckOpen(handle);
        Require(message != nullptr, "Message must not be null.");
        Require(response != nullptr && responseSize != nullptr,
                "Response buffer and size must not be null.");
        Require(*responseSize != 0, "Response buffer size must be non-zero.");
        Require(strnlen(message, kEchoMessageMax + 1) <= kEchoMessageMax,
                "Message too long for echo.");
        ImageCommands::Echo(ExchangeWith(handle), message, response, responseSize);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ResetDevice(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::Reset(ExchangeWith(handle));
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ListImages(QELTBLE_HANDLE handle, QELTBLE_IMAGE_INFORMATION* images,
                                       uint32_t* imageCount) {
    return CallFrame([&]() -> int32_t {
        CheckOpen(handle);
        Require(images != nullptr && imageCount != nullptr,
                "Images array and count must not be null.");
        ImageCommands::ListImages(ExchangeWith(handle), images, imageCount);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_EraseImage(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::EraseImage(ExchangeWith(handle));
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_UploadImage(QELTBLE_HANDLE handle, const uint8_t* data, uint32_t size,
                                        void* /*reserved*/,
                                        QELTBLE_UPLOAD_PROGRESS_CALLBACK progress, void* userData) {
    return CallFrame([&]() -> int32_t {
        CheckOpen(handle);
        Require(data != nullptr && size != 0, "Image data and size must be valid.");
        ImageCommands::Progress report;
        if (progress != nullptr) {
            report = [handle, progress, userData](uint32_t offset, uint32_t total) {
                progress(handle, offset, total, userData);
            };
        }
        ImageCommands::UploadImage(ExchangeWith(handle), data, size, report);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_TestImage(QELTBLE_HANDLE handle, const uint8_t* hash) {
    return CallFrame([&]() -> int32_t {
        CheckOpen(handle);
        Require(hash != nullptr, "Image hash must not be null.");
        ImageCommands::TestImage(ExchangeWith(handle), hash);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ConfirmImage(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::ConfirmImage(ExchangeWith(handle));
        return QELTBLE_SUCCESS;
    });
}

}  // extern "C"
