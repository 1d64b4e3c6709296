// Construction, destruction and the accessors of the device; opening,
// streaming and supervision each have a file of their own.
#include "device/BlueZBleDevice.h"

#include <utility>

#include "device/DefaultGeneration.h"
#include "protocol/QeltLegacyProtocolHandler.h"
#include "protocol/QeltNusProtocolHandler.h"

namespace Qelt::BLE {

namespace {

// A null C string becomes an empty string here, because constructing a std::string from a null
// pointer is undefined behaviour.
std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// Members are initialised in declaration order, so `link_`, whose callbacks reach back into the
// device, is built after the state they use. `timings_` is read once, so every open of this device
// uses the same timings.
BlueZBleDevice::BlueZBleDevice(const std::string& serial, IProtocolHandler* handler,
                               DeviceHandleSource handleSource)
    : serial_(serial),
      timings_(CurrentDeviceTimings()),
      handleSource_(std::move(handleSource)),
      handler_(handler),
      assembler_([this] { return OwnHandle(); }),
      link_(
          timings_, [this] { return StopRequested(); }, [this] { OnDeviceDisconnected(); }) {
    if (handler_ == nullptr) {
        // Without a configured generation the services decide while opening.
        switch (GetConfiguredGeneration()) {
            case kGenerationNus:
                ownedHandler_ = std::make_unique<QeltNusProtocolHandler>();
                break;
            case kGenerationLegacy:
                ownedHandler_ = std::make_unique<QeltLegacyProtocolHandler>();
                break;
            default:
                break;
        }
        handler_ = ownedHandler_.get();
    }
    // The reconnect thread starts only after a successful open; if opening throws, the constructor
    // throws with no thread to join.
    Open();
    try {
        reconnectThread_ = std::thread(&BlueZBleDevice::ReconnectLoop, this);
    } catch (...) {
        Close();
        throw;
    }
}

BlueZBleDevice::~BlueZBleDevice() {
    Close();
}

QELTBLE_DEVICE_INFORMATION BlueZBleDevice::GetDeviceInfo() {
    std::lock_guard lock(infoMutex_);
    return deviceInfo_;
}

std::vector<QELTBLE_CHANNEL_CONFIGURATION> BlueZBleDevice::GetChannelConfiguration() {
    std::lock_guard lock(configMutex_);
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> records;
    records.reserve(channels_.size());
    for (const auto& entry : channels_) {
        records.push_back(entry.second);
    }
    return records;
}

uint8_t BlueZBleDevice::GetBatteryLevel() const {
    return battery_.load();
}

std::vector<unsigned char> BlueZBleDevice::ReadCharacteristic(const char* serviceUuid,
                                                              const char* characteristicUuid) {
    // The bytes of the value are copied into the vector unchanged; a null UUID is passed on as an
    // empty string.
    const std::string value = link_.Read(TextOrEmpty(serviceUuid), TextOrEmpty(characteristicUuid));
    return std::vector<unsigned char>(value.begin(), value.end());
}

void BlueZBleDevice::WriteCharacteristic(const char* serviceUuid, const char* characteristicUuid,
                                         const unsigned char* data, unsigned int length) {
    // Null data gives an empty value, whatever `length` says.
    const std::string value =
        data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
    // The final `true` asks for a write with response, unlike the command channel's write, which
    // passes false.
    link_.Write(TextOrEmpty(serviceUuid), TextOrEmpty(characteristicUuid), value, true);
}

bool BlueZBleDevice::HasService(const char* serviceUuid) {
    // A null UUID answers false without a bus call.
    return serviceUuid != nullptr && link_.HasService(serviceUuid);
}

}  // namespace Qelt::BLE
