// Device exports: each resolves its handle through the handle table and
// calls the device.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/BLEFactory.h"
#include "api/CallFrame.h"
#include "api/HandleManager.h"
#include "bluez/BlueZBleScanner.h"
#include "bluez/IAdapter.h"
#include "protocol/CommandFrame.h"
#include "qeltble.h"

using namespace Qelt::BLE;

namespace {

// Dereferences whatever the handle table returns. Every export below reaches its device only
// through here.
IDevice& Lookup(QELTBLE_HANDLE handle) {
    return *HandleManager::GetInstance().GetDeviceFromHandle(handle);
}

}  // namespace

extern "C" {

QELTBLE_API int32_t QELTBLE_OpenDevice(const char* serialNumber, QELTBLE_HANDLE* handle) {
    return CallFrame([&]() -> int32_t {
        // The handle pointer is checked first, so when both pointers are null the message is about
        // the handle.
        if (handle == nullptr) {
            throw ApiException("Handle must not be null.", QELTBLE_ERROR_GENERAL);
        }
        if (serialNumber == nullptr) {
            throw ApiException("Device name must not be null.", QELTBLE_ERROR_GENERAL);
        }
        *handle = HandleManager::GetInstance().CreateHandle(serialNumber);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_CloseDevice(QELTBLE_HANDLE* handle) {
    return CallFrame([&]() -> int32_t {
        if (handle == nullptr) {
            throw ApiException("Handle must not be null", QELTBLE_ERROR_INVALID_HANDLE);
        }
        HandleManager& manager = HandleManager::GetInstance();
        // A close refused for the calling thread leaves the device open, so
        // the caller keeps its handle.
        manager.CheckClosableHere(*handle);
        // A failed destroy still zeroes the caller's handle before the error is passed on. Only a
        // refusal from CheckClosableHere leaves the handle set.
        try {
            manager.DestroyHandle(*handle);
        } catch (...) {
            *handle = 0;
            throw;
        }
        *handle = 0;
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_GetDeviceInformation(QELTBLE_HANDLE handle,
                                                 QELTBLE_DEVICE_INFORMATION* info) {
    // The device information is copied straight into the caller's struct.
    return CallFrame([&]() -> int32_t {
        *info = Lookup(handle).GetDeviceInfo();
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_GetChannelConfiguration(QELTBLE_HANDLE handle,
                                                    QELTBLE_CHANNEL_CONFIGURATION* channels,
                                                    uint32_t* channelCount) {
    return CallFrame([&]() -> int32_t {
        if (channelCount == nullptr) {
            throw ApiException("channelCount must not be null", QELTBLE_ERROR_INVALID_ARGUMENT);
        }
        const auto records = Lookup(handle).GetChannelConfiguration();
        // On entry *channelCount is the caller's capacity, so it is read before being overwritten
        // with the real count.
        const uint32_t capacity = *channelCount;
        *channelCount = static_cast<uint32_t>(records.size());
        // A null buffer only asks for the count, which has already been written.
        if (channels == nullptr) {
            return QELTBLE_SUCCESS;
        }
        // The count is reported even when this throws: a capacity of 4 with 6 records leaves
        // *channelCount at 6 and returns the error.
        if (capacity < records.size()) {
            throw ApiException("channels buffer too small for the reported channel count",
                               QELTBLE_ERROR_INVALID_ARGUMENT);
        }
        // An empty list copies nothing, so records.data() never reaches memcpy when the list is
        // empty.
        if (!records.empty()) {
            std::memcpy(channels, records.data(), records.size() * sizeof records[0]);
        }
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_SetActiveLayout(QELTBLE_HANDLE handle, uint8_t channelCount,
                                            uint16_t framesPerNotification, uint8_t bytesPerSample,
                                            bool littleEndian, uint16_t samplingRate) {
    return CallFrame([&]() -> int32_t {
        // The device's own result code is passed back unchanged.
        return Lookup(handle).SetActiveLayout(channelCount, framesPerNotification, bytesPerSample,
                                              littleEndian, samplingRate);
    });
}

QELTBLE_API int32_t QELTBLE_RegisterDataAvailableCallback(
    QELTBLE_HANDLE handle, QELTBLE_DATA_AVAILABLE_CALLBACK callback) {
    return CallFrame([&]() -> int32_t {
        Lookup(handle).RegisterDataAvailableCallback(callback);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_SetFramesPerCallback(QELTBLE_HANDLE handle, uint32_t frames) {
    return CallFrame([&]() -> int32_t {
        Lookup(handle).SetFramesPerCallback(frames);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_RegisterDataAvailableBatchedCallback(
    QELTBLE_HANDLE handle, QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK callback) {
    return CallFrame([&]() -> int32_t {
        Lookup(handle).RegisterDataAvailableBatchedCallback(callback);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_RegisterConnectionStateCallback(
    QELTBLE_HANDLE handle, QELTBLE_CONNECTION_STATE_CALLBACK callback) {
    return CallFrame([&]() -> int32_t {
        Lookup(handle).RegisterConnectionStateCallback(callback);
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_SendFrame(QELTBLE_HANDLE handle, uint8_t command,
                                      const uint8_t* payload, uint16_t payloadLength,
                                      uint8_t* status, uint8_t* response, uint16_t* responseLength,
                                      uint32_t timeoutMs) {
    return CallFrame([&]() -> int32_t {
        IDevice& device = Lookup(handle);
        // An empty request means the payload did not fit into a command frame.
        const std::vector<uint8_t> request = qelt::BuildRequest(command, payload, payloadLength);
        if (request.empty()) {
            throw ApiException("SendFrame: payload too large", QELTBLE_ERROR_INVALID_ARGUMENT);
        }
        const std::vector<uint8_t> received =
            device.SendNusCommand(request.data(), static_cast<uint32_t>(request.size()), timeoutMs);
        // A reply that does not parse as a command frame is reported as a communication error.
        qelt::ParsedResponse parsed;
        if (!qelt::ParseResponse(received.data(), received.size(), parsed)) {
            throw ApiException("SendFrame: malformed response frame", QELTBLE_ERROR_COMMUNICATION);
        }
        // status, response and responseLength are each optional.
        if (status != nullptr) {
            *status = parsed.status;
        }
        if (response != nullptr && responseLength != nullptr) {
            // *responseLength is the buffer size on entry and the copied size on return. A 40-byte
            // payload into a 16-byte buffer copies 16 and reports 16, with no error for the rest.
            // With no response buffer, the full payload length is reported.
            const uint16_t copied = std::min(parsed.payloadLength, *responseLength);
            if (copied != 0) {
                std::memcpy(response, parsed.payload, copied);
            }
            *responseLength = copied;
        } else if (responseLength != nullptr) {
            *responseLength = parsed.payloadLength;
        }
        return QELTBLE_SUCCESS;
    });
}

QELTBLE_API int32_t QELTBLE_Shutdown(void) {
    return CallFrame([]() -> int32_t {
        // Refused before anything is closed when a callback of the scanner
        // or of a device is calling. A device is open only once the scanner
        // exists, so getting it first changes nothing else.
        IAdapter* adapter = BLEFactory::GetInstance().GetAdapter();
        if (adapter->IsCallbackThread()) {
            throw ApiException(kShutdownFromCallbackMessage, QELTBLE_ERROR_GENERAL);
        }
        // All devices are closed before the adapter is shut down.
        HandleManager::GetInstance().CloseAll();
        adapter->Shutdown();
        return QELTBLE_SUCCESS;
    });
}

}  // extern "C"
