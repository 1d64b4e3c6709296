// Firmware image exports. Each resolves its handle before it checks its
// other arguments, then runs its command over the device's SMP exchange.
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

void Require(bool condition, const char* message) {
    if (!condition) {
        throw ApiException(message, QELTBLE_ERROR_INVALID_ARGUMENT);
    }
}

ImageCommands::Exchange ExchangeWith(IDevice& device) {
    return [&device](const std::vector<uint8_t>& frame, uint32_t timeoutMs) {
        return device.SendSmpCommand(frame.data(), static_cast<uint32_t>(frame.size()), timeoutMs);
    };
}

}  // namespace

extern "C" {

QELTBLE_API int32_t QELTBLE_Echo(QELTBLE_HANDLE handle, const char* message, char* response,
                                 uint32_t* responseSize) {
    return CallFrame([&]() -> int32_t {
        IDevice& device = Lookup(handle);
        Require(message != nullptr, "Message must not be null.");
        Require(response != nullptr && responseSize != nullptr,
                "Response buffer and size must not be null.");
        Require(*responseSize != 0, "Response buffer size must be non-zero.");
        Require(strnlen(message, kEchoMessageMax + 1) <= kEchoMessageMax,
                "Message too long for echo.");
        ImageCommands::Echo(ExchangeWith(device), message, response, responseSize);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ResetDevice(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::Reset(ExchangeWith(Lookup(handle)));
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ListImages(QELTBLE_HANDLE handle, QELTBLE_IMAGE_INFORMATION* images,
                                       uint32_t* imageCount) {
    return CallFrame([&]() -> int32_t {
        IDevice& device = Lookup(handle);
        Require(images != nullptr && imageCount != nullptr,
                "Images array and count must not be null.");
        ImageCommands::ListImages(ExchangeWith(device), images, imageCount);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_EraseImage(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::EraseImage(ExchangeWith(Lookup(handle)));
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_UploadImage(QELTBLE_HANDLE handle, const uint8_t* data, uint32_t size,
                                        void* /*reserved*/,
                                        QELTBLE_UPLOAD_PROGRESS_CALLBACK progress, void* userData) {
    return CallFrame([&]() -> int32_t {
        IDevice& device = Lookup(handle);
        Require(data != nullptr && size != 0, "Image data and size must be valid.");
        ImageCommands::Progress report;
        if (progress != nullptr) {
            report = [handle, progress, userData](uint32_t offset, uint32_t total) {
                progress(handle, offset, total, userData);
            };
        }
        ImageCommands::UploadImage(ExchangeWith(device), data, size, report);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_TestImage(QELTBLE_HANDLE handle, const uint8_t* hash) {
    return CallFrame([&]() -> int32_t {
        IDevice& device = Lookup(handle);
        Require(hash != nullptr, "Image hash must not be null.");
        ImageCommands::TestImage(ExchangeWith(device), hash);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_ConfirmImage(QELTBLE_HANDLE handle) {
    return CallFrame([&]() -> int32_t {
        ImageCommands::ConfirmImage(ExchangeWith(Lookup(handle)));
        return QELTBLE_SUCCESS;
    });
}

}  // extern "C"
