// Streaming: registering the data callbacks subscribes the sample and the
// battery level characteristics; each sample notification is handed to the
// frame assembler under the state lock. A layout change asked for by the
// device's own data callback during that is applied right after it.
#include <exception>

#include "base/ApiException.h"
#include "device/BlueZBleDevice.h"
#include "device/StreamDiagnostics.h"

namespace Qelt::BLE {

namespace {

constexpr const char* kBatteryLevel = "2A19";
// As the handle table says of a device it does not list.
constexpr const char* kDeviceNotListedMessage = "Device not found.";

// The device whose frames the calling thread is delivering, if any.
thread_local const BlueZBleDevice* t_delivering = nullptr;

// Marks the calling thread as delivering a device's frames while it lives.
class DeliveryMark {
public:
    explicit DeliveryMark(const BlueZBleDevice* device) : previous_(t_delivering) {
        t_delivering = device;
    }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;
    ~DeliveryMark() { t_delivering = previous_; }

private:
    const BlueZBleDevice* previous_;
};

}  // namespace

void BlueZBleDevice::RefuseInDataCallback() const {
    if (InsideOwnDelivery()) {
        throw ApiException(kRegisterInDataCallbackMessage, QELTBLE_ERROR_GENERAL);
    }
}

void BlueZBleDevice::RegisterDataAvailableCallback(QELTBLE_DATA_AVAILABLE_CALLBACK callback) {
    RefuseInDataCallback();
    {
        std::lock_guard lock(stateMutex_);
        assembler_.SetFrameCallback(callback);
    }
    if (callback != nullptr) {
        SubscribeStreaming();
    } else {
        UnsubscribeStreaming();
    }
}

void BlueZBleDevice::RegisterDataAvailableBatchedCallback(
    QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK callback) {
    RefuseInDataCallback();
    {
        std::lock_guard lock(stateMutex_);
        assembler_.SetBatchedCallback(callback);
    }
    if (callback != nullptr) {
        SubscribeStreaming();
    } else {
        UnsubscribeStreaming();
    }
}

void BlueZBleDevice::SetFramesPerCallback(uint32_t frames) {
    assembler_.SetFramesPerCallback(frames);
}

void BlueZBleDevice::SubscribeStreaming() {
    std::string dataCharacteristic;
    {
        std::lock_guard lock(configMutex_);
        dataCharacteristic = uuids_.dataCharacteristic;
    }
    link_.Subscribe(dataCharacteristic,
                    [this](const std::string& payload) { OnEEGAvailable(payload); });
    dataSubscribed_ = true;
    link_.Subscribe(kBatteryLevel, [this](const std::string& value) { OnBattery(value); });
    batterySubscribed_ = true;
}

void BlueZBleDevice::UnsubscribeStreaming() {
    if (dataSubscribed_.exchange(false)) {
        std::string dataCharacteristic;
        {
            std::lock_guard lock(configMutex_);
            dataCharacteristic = uuids_.dataCharacteristic;
        }
        link_.Unsubscribe(dataCharacteristic);
    }
    if (batterySubscribed_.exchange(false)) {
        link_.Unsubscribe(kBatteryLevel);
    }
}

void BlueZBleDevice::OnEEGAvailable(const std::string& payload) noexcept {
    try {
        std::lock_guard lock(stateMutex_);
        // Notifications that arrive while the device opens or closes are
        // dropped.
        if (!connected_) {
            return;
        }
        ReportFirstNotification(payload.size());
        try {
            const DeliveryMark mark(this);
            assembler_.Process(payload, battery_.load());
        } catch (const std::exception& e) {
            ReportDroppedNotification(e.what());
        } catch (...) {
            ReportDroppedNotification();
        }
        if (pendingLayout_) {
            const LayoutRequest request = *pendingLayout_;
            pendingLayout_.reset();
            ApplyLayout(request);
        }
    } catch (...) {
        // Nothing may escape into the bus worker.
    }
}

bool BlueZBleDevice::InsideOwnDelivery() const {
    return t_delivering == this;
}

void BlueZBleDevice::FreeStreamingBuffers() {
    std::lock_guard lock(stateMutex_);
    assembler_.Free();
}

QELTBLE_HANDLE BlueZBleDevice::OwnHandle() const {
    if (!handleSource_) {
        throw ApiException(kDeviceNotListedMessage, QELTBLE_ERROR_INVALID_HANDLE);
    }
    return handleSource_(*this);
}

}  // namespace Qelt::BLE
