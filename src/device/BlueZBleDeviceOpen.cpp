// Opening: the attempts of one open, the choice of protocol handler, the
// device information, the sample layout (synthesised for the NUS
// generation, read from a legacy amplifier's configuration
// characteristics), the battery level and the derived frame geometry.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/ApiException.h"
#include "device/BlueZBleDevice.h"
#include "device/DeviceInformation.h"
#include "protocol/QeltLegacyProtocolHandler.h"
#include "protocol/QeltNusProtocolHandler.h"
#include "qeltble.h"

namespace Qelt::BLE {

namespace {

// Device Information and Battery services and their characteristics.
constexpr const char* kDeviceInformationService = "180A";
constexpr const char* kModelNumber = "2A24";
constexpr const char* kSerialNumber = "2A25";
constexpr const char* kFirmwareRevision = "2A26";
constexpr const char* kHardwareRevision = "2A27";
constexpr const char* kManufacturerName = "2A29";
constexpr const char* kBatteryService = "180F";
constexpr const char* kBatteryLevel = "2A19";

// The NUS generation's layout until the application sets its own: one
// channel, one frame per notification.
constexpr uint16_t kNusDefaultSamplingRate = 256;

}  // namespace

// Runs `OpenAttempt` up to `openAttempts` times, treating 0 as 1. For example, with 3 attempts,
// failures on attempts 1 and 2 each tear down, reset and pause, and a failure on attempt 3
// rethrows its ApiException to the caller.
void BlueZBleDevice::Open() {
    const unsigned attempts = timings_.openAttempts > 0 ? timings_.openAttempts : 1;
    for (unsigned attempt = 1;; ++attempt) {
        try {
            OpenAttempt();
            return;
        } catch (const ApiException&) {
            // Each retry starts from a fresh connection and from empty record maps with zero
            // counters.
            link_.TeardownConnection();
            ResetConfiguration();
            if (attempt >= attempts) {
                throw;
            }
        } catch (...) {
            // Anything but an ApiException (no memory, a system error) is not
            // worth another attempt.
            link_.TeardownConnection();
            // This path alone frees the streaming buffers before leaving.
            FreeStreamingBuffers();
            throw;
        }
        // This is reached only after a failed attempt that was not the last.
        std::this_thread::sleep_for(timings_.openRetryPause);
    }
}

// The order matters: services must be discovered before a handler can be chosen from them, and the
// handler's UUIDs decide which characteristics are looked up. The results of the path lookups are
// discarded, so a lookup that throws fails the attempt. Only `CompleteOpen`, run last, marks the
// device connected.
void BlueZBleDevice::OpenAttempt() {
    link_.Connect(serial_);
    link_.DiscoverServices();
    // Once chosen, the handler is kept, so later attempts and reconnects reuse it.
    if (handler_ == nullptr) {
        SelectHandlerFromServices();
    }
    const ProtocolUUIDs uuids = handler_->GetUUIDs();
    {
        std::lock_guard lock(configMutex_);
        uuids_ = uuids;
    }
    link_.GetCharacteristicPath(uuids.dataCharacteristic);
    link_.GetCharacteristicPath(kBatteryLevel);
    ReadDeviceInformation();
    if (handler_->UsesNusForConfig()) {
        link_.GetCharacteristicPath(kNusRxUuid);
        link_.GetCharacteristicPath(kNusTxUuid);
        UseNusDefaultLayout();
    } else {
        ReadLegacyConfiguration();
    }
    // Read once while opening; after that, `OnBattery` replaces the level only while connected.
    battery_ = handler_->ParseBatteryLevel(link_.Read(kBatteryService, kBatteryLevel));
    CompleteOpen();
}

// NUS is checked first, so an amplifier offering both services gets the NUS handler.
void BlueZBleDevice::SelectHandlerFromServices() {
    // An amplifier offering both services speaks the NUS generation.
    if (link_.HasService(kNusServiceUuid)) {
        ownedHandler_ = std::make_unique<QeltNusProtocolHandler>();
    } else if (link_.HasService(kDataServiceUuid)) {
        ownedHandler_ = std::make_unique<QeltLegacyProtocolHandler>();
    } else {
        // An ApiException, so `Open` counts this as a failed attempt and may retry.
        throw ApiException(kNoKnownServiceMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    handler_ = ownedHandler_.get();
}

// A read that throws leaves `deviceInfo_` as it was, and `infoMutex_` is taken only after the bus
// calls, never across them.
void BlueZBleDevice::ReadDeviceInformation() {
    // All five are read before any is stored.
    const std::string model = link_.Read(kDeviceInformationService, kModelNumber);
    const std::string serial = link_.Read(kDeviceInformationService, kSerialNumber);
    const std::string firmware = link_.Read(kDeviceInformationService, kFirmwareRevision);
    const std::string hardware = link_.Read(kDeviceInformationService, kHardwareRevision);
    const std::string manufacturer = link_.Read(kDeviceInformationService, kManufacturerName);
    std::lock_guard lock(infoMutex_);
    StoreText(deviceInfo_.modelNumber, model);
    StoreText(deviceInfo_.serialNumber, serial);
    StoreText(deviceInfo_.firmwareRevision, firmware);
    StoreText(deviceInfo_.hardwareRevision, hardware);
    StoreText(deviceInfo_.manufacturerName, manufacturer);
}

// On the first open `deviceInfo_.samplingRate` is still 0, which gives 1 channel, 1 frame and 256
// Hz. On a reopen, the rate published by the previous open is kept, but the layout goes back to 1
// channel and 1 frame.
void BlueZBleDevice::UseNusDefaultLayout() {
    uint16_t samplingRate = 0;
    {
        std::lock_guard lock(infoMutex_);
        samplingRate = deviceInfo_.samplingRate;
    }
    SynthesizeNusLayout(1, 1, samplingRate != 0 ? samplingRate : kNusDefaultSamplingRate);
}

// The UUIDs are copied under the lock so that the bus reads below run without holding
// `configMutex_`.
void BlueZBleDevice::ReadLegacyConfiguration() {
    ProtocolUUIDs uuids;
    {
        std::lock_guard lock(configMutex_);
        uuids = uuids_;
    }
    QELTBLE_AMPLIFIER_CONFIGURATION amplifier{};
    // The amplifier configuration carries the count of each record kind, and these counts decide
    // which bursts are read and when each burst is complete.
    handler_->ParseAmplifierConfiguration(
        link_.Read(uuids.dataService, uuids.amplifierConfigCharacteristic), &amplifier);
    {
        std::lock_guard lock(configMutex_);
        amplifier_ = amplifier;
    }
    if (amplifier.channelConfigCount != 0 && handler_->RequiresChannelConfiguration()) {
        ReadConfigurationBurst(
            uuids.channelConfigCharacteristic,
            [this](const std::string& value) { OnChannelConfigAvailable(value); },
            [this] {
                // Run by `ReadConfigurationBurst` with `configMutex_` held.
                channels_.clear();
                channelReceived_ = 0;
            },
            kChannelConfigurationMessage);
    }
    if (amplifier.payloadConfigCount != 0 && handler_->RequiresPayloadConfiguration()) {
        ReadConfigurationBurst(
            uuids.payloadConfigCharacteristic,
            [this](const std::string& value) { OnPayloadChannelConfigAvailable(value); },
            [this] {
                layout_.clear();
                payloadReceived_ = 0;
            },
            kPayloadConfigurationMessage);
    }
    if (amplifier.filterConfigCount != 0 && handler_->RequiresFilterConfiguration()) {
        ReadConfigurationBurst(
            uuids.filterConfigCharacteristic,
            [this](const std::string& value) { OnFilterChannelConfigAvailable(value); },
            [this] {
                filters_.clear();
                filterReceived_ = 0;
            },
            kFilterConfigurationMessage);
    }
}

// Clears the kind's records and `burstDone_` before subscribing, so that completion left over from
// an earlier burst is not mistaken for this one. It then waits up to `configurationWait` for the
// last record, unsubscribes whether or not the wait succeeded, and throws `failure` on a time-out.
void BlueZBleDevice::ReadConfigurationBurst(const std::string& characteristic,
                                            GattLink::NotificationHandler record,
                                            const std::function<void()>& reset,
                                            const char* failure) {
    {
        std::lock_guard lock(configMutex_);
        reset();
        burstDone_ = false;
    }
    // The amplifier answers a subscription by notifying every record of the
    // kind, one per notification.
    link_.Subscribe(characteristic, std::move(record));
    bool done = false;
    {
        std::unique_lock lock(configMutex_);
        // The wait releases `configMutex_`, which the record handlers on the bus worker need.
        done = configCv_.wait_for(lock, timings_.configurationWait, [this] { return burstDone_; });
    }
    link_.Unsubscribe(characteristic);
    if (!done) {
        throw ApiException(failure, QELTBLE_ERROR_COMMUNICATION);
    }
}

void BlueZBleDevice::OnChannelConfigAvailable(const std::string& value) noexcept {
    try {
        QELTBLE_CHANNEL_CONFIGURATION record{};
        handler_->ParseChannelConfiguration(value, &record);
        std::lock_guard lock(configMutex_);
        // Keyed by `channelId`, a repeated record replaces the earlier one but still counts
        // towards completion.
        channels_.insert_or_assign(record.channelId, record);
        RecordArrived(channelReceived_, amplifier_.channelConfigCount);
    } catch (...) {
        // An undecodable record is ignored; the read then stays incomplete.
    }
}

void BlueZBleDevice::OnPayloadChannelConfigAvailable(const std::string& value) noexcept {
    try {
        QELTBLE_PAYLOADCHANNEL_CONFIGURATION record{};
        handler_->ParsePayloadChannelConfiguration(value, &record);
        std::lock_guard lock(configMutex_);
        // Payload records are kept in arrival order; a repeated one is appended again.
        layout_.push_back(record);
        RecordArrived(payloadReceived_, amplifier_.payloadConfigCount);
    } catch (...) {
        // An undecodable record is ignored; the read then stays incomplete.
    }
}

void BlueZBleDevice::OnFilterChannelConfigAvailable(const std::string& value) noexcept {
    try {
        QELTBLE_FILTERCHANNEL_CONFIGURATION record{};
        handler_->ParseFilterChannelConfiguration(value, &record);
        std::lock_guard lock(configMutex_);
        filters_.insert_or_assign(record.channelId, record);
        RecordArrived(filterReceived_, amplifier_.filterConfigCount);
    } catch (...) {
        // An undecodable record is ignored; the read then stays incomplete.
    }
}

// The sum is computed in int, so it cannot wrap at 65535. For example, with `expected` 4, the
// fourth record finds `received` at 3, 3 + 1 >= 4 holds, and the waiting burst is woken. Records
// that arrive after that keep setting `burstDone_`.
void BlueZBleDevice::RecordArrived(uint16_t& received, uint16_t expected) {
    // Records are told apart only by kind: a repeated one counts as well.
    const bool complete = received + 1 >= expected;
    ++received;
    if (complete) {
        burstDone_ = true;
        configCv_.notify_one();
    }
}

// `amplifier_` and `uuids_` are left as they are; the next attempt overwrites them.
void BlueZBleDevice::ResetConfiguration() {
    std::lock_guard lock(configMutex_);
    channels_.clear();
    filters_.clear();
    layout_.clear();
    channelReceived_ = 0;
    payloadReceived_ = 0;
    filterReceived_ = 0;
}

// `configMutex_` is released before `infoMutex_` is taken, so the two are never held together.
// Only the channel types, the acquired channel count and the sampling rate are updated; the text
// fields read while opening stay.
BlueZBleDevice::ConfigurationRecords BlueZBleDevice::PublishConfiguration() {
    ConfigurationRecords records;
    QELTBLE_DEVICE_INFORMATION derived{};
    {
        std::lock_guard lock(configMutex_);
        // Before the copy: a channel without a record gets a zero one here.
        FillDerivedInformation(derived, channels_, amplifier_);
        records = {amplifier_, channels_, filters_, layout_};
    }
    std::lock_guard lock(infoMutex_);
    std::copy(std::begin(derived.channelTypes), std::end(derived.channelTypes),
              std::begin(deviceInfo_.channelTypes));
    deviceInfo_.numberOfAcquiredChannels = derived.numberOfAcquiredChannels;
    deviceInfo_.samplingRate = derived.samplingRate;
    return records;
}

// The assembler is configured and `connected_` is set under one hold of `stateMutex_`. A
// notification therefore sees either a device that is not connected or an assembler that is fully
// configured.
void BlueZBleDevice::CompleteOpen() {
    const ConfigurationRecords records = PublishConfiguration();
    std::lock_guard lock(stateMutex_);
    assembler_.Configure(*handler_, records.amplifier, records.channels, records.filters,
                         records.layout);
    connected_ = true;
}

// A notification that arrives during a reopen, before `CompleteOpen`, is dropped, so the level
// read while opening stands.
void BlueZBleDevice::OnBattery(const std::string& value) noexcept {
    try {
        std::lock_guard lock(stateMutex_);
        if (connected_) {
            battery_ = handler_->ParseBatteryLevel(value);
        }
    } catch (...) {
        // An undecodable level leaves the last one in place.
    }
}

}  // namespace Qelt::BLE
