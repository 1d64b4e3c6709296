// Scanning exports. Each obtains the scanner through the factory, so each
// may construct it, and each reports a failed construction through its frame.
#include "api/BLEFactory.h"
#include "api/CallFrame.h"
#include "bluez/IAdapter.h"
#include "qeltble.h"

using namespace Qelt::BLE;

namespace {

// Dereferences the factory's adapter; building it may throw, which the caller's CallFrame turns
// into an error code.
IAdapter& Scanner() {
    return *BLEFactory::GetInstance().GetAdapter();
}

}  // namespace

extern "C" {

QELTBLE_API int32_t QELTBLE_StartScanning(void) {
    return CallFrame([]() -> int32_t {
        IAdapter& scanner = Scanner();
        // Checking first keeps a repeated start from starting discovery again; 0 means success.
        if (!scanner.IsScanning()) {
            scanner.StartScanning();
        }
        return 0;
    });
}

QELTBLE_API int32_t QELTBLE_StopScanning(void) {
    return CallFrame([]() -> int32_t {
        IAdapter& scanner = Scanner();
        // Stopping a scanner that is not scanning does nothing.
        if (scanner.IsScanning()) {
            scanner.StopScanning();
        }
        return 0;
    });
}

QELTBLE_API uint32_t QELTBLE_GetDiscoveredDeviceCount(void) {
    // The count has no room for an error code; uint32_t{0} is the value handed to CallFrameOr as
    // its fallback.
    return CallFrameOr(uint32_t{0},
                       []() -> uint32_t { return Scanner().GetDiscoveredDeviceCount(); });
}

QELTBLE_API int32_t QELTBLE_GetDiscoveredDeviceName(uint32_t index, char* buffer, uint32_t size) {
    // The scanner's own result is passed through, so its argument errors reach the caller
    // unchanged.
    return CallFrame(
        [&]() -> int32_t { return Scanner().GetDiscoveredDeviceName(index, buffer, size); });
}

QELTBLE_API int32_t
QELTBLE_RegisterDeviceDiscoveredCallback(QELTBLE_DEVICE_DISCOVERED_CALLBACK callback) {
    return CallFrame([&]() -> int32_t {
        Scanner().RegisterDeviceDiscoveredCallback(callback);
        return 0;
    });
}

QELTBLE_API int32_t
QELTBLE_RegisterDeviceListChangedCallback(QELTBLE_DEVICE_LIST_CHANGED_CALLBACK callback) {
    return CallFrame([&]() -> int32_t {
        Scanner().RegisterDeviceListChangedCallback(callback);
        return 0;
    });
}

}  // extern "C"
