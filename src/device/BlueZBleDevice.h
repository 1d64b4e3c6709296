// One opened amplifier, reached through BlueZ. Construction opens it: finds
// it by serial number, connects, learns its services and protocol
// generation, reads its device information and sample layout. From then on
// the application streams its samples by registering a data callback, and
// the device watches the link: when the amplifier drops it, the device says
// so, reopens it on its reconnect thread with growing pauses until that
// succeeds, and resumes streaming. Firmware image commands exchange SMP
// requests and responses over the SMP characteristic.
//
// Threads and locks. Application threads call the IDevice operations; the
// link's bus worker runs every bus call, every notification (samples,
// battery, configuration records) and the disconnection report; the
// reconnect thread reopens. `stateMutex_` guards the connected flag, the
// callbacks and the frame assembler, and is held while a notification is
// processed (application callbacks included); it is taken before the handle
// table's lock, before `configMutex_` and `infoMutex_`, and never together
// with `reconnectMutex_`. `configMutex_` guards the configuration records,
// `infoMutex_` the device information. `exchangeMutex_` lets one command
// exchange run at a time and `smpExchangeMutex_` one SMP exchange (each is
// held across its exchange's bus calls, and never taken on the bus worker);
// `nusMutex_` guards what the command channel's notifications fill,
// `smpMutex_` the SMP response being collected. No other lock is held across
// a bus call.
//
// The host-side sample layout of a NUS-generation amplifier can change while
// it streams: the change takes the state lock, so it lands between two
// notifications. Called from the device's own data callback, which runs with
// that lock held, it is checked at once and applied when the notification
// being delivered is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/DeviceTimings.h"
#include "device/FrameAssembler.h"
#include "device/GattLink.h"
#include "device/IDevice.h"
#include "protocol/IProtocolHandler.h"
#include "protocol/ProtocolUUIDs.h"
#include "protocol/ResponseCollector.h"
#include "smp/SmpResponseAssembler.h"

namespace Qelt::BLE {

inline constexpr const char* kNoKnownServiceMessage =
    "Device exposes neither the NUS nor the Qelt data service; cannot auto-detect protocol "
    "generation.";
inline constexpr const char* kChannelConfigurationMessage = "Could not read channel configuration.";
inline constexpr const char* kPayloadConfigurationMessage = "Could not read payload configuration.";
inline constexpr const char* kFilterConfigurationMessage = "Could not read filter configuration.";
inline constexpr const char* kRegisterInDataCallbackMessage =
    "A device's callbacks cannot be registered from one of its own data callbacks.";

class BlueZBleDevice final : public IDevice {
public:
    // Opens the amplifier named `serial`. With a null handler the protocol
    // generation is the configured one, or detected from the services; the
    // device then owns the handler it creates. `handleSource` names the
    // handle passed to the application's callbacks; without one the device
    // is listed nowhere and calls none of them. Throws what opening throws.
    BlueZBleDevice(const std::string& serial, IProtocolHandler* handler,
                   DeviceHandleSource handleSource = {});
    BlueZBleDevice(const BlueZBleDevice&) = delete;
    BlueZBleDevice& operator=(const BlueZBleDevice&) = delete;
    // Stops reconnecting and streaming and closes the link.
    ~BlueZBleDevice() override;

    // Its bus worker (data callbacks, the report of a loss) and its
    // reconnect thread (the report of a recovery).
    bool RunsOnCurrentThread() const override;

    QELTBLE_DEVICE_INFORMATION GetDeviceInfo() override;
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> GetChannelConfiguration() override;
    uint8_t GetBatteryLevel() const override;

    void RegisterDataAvailableCallback(QELTBLE_DATA_AVAILABLE_CALLBACK callback) override;
    void RegisterDataAvailableBatchedCallback(
        QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK callback) override;
    void SetFramesPerCallback(uint32_t frames) override;
    void RegisterConnectionStateCallback(QELTBLE_CONNECTION_STATE_CALLBACK callback) override;

    std::vector<unsigned char> ReadCharacteristic(const char* serviceUuid,
                                                  const char* characteristicUuid) override;
    void WriteCharacteristic(const char* serviceUuid, const char* characteristicUuid,
                             const unsigned char* data, unsigned int length) override;
    bool HasService(const char* serviceUuid) override;

    std::vector<uint8_t> SendSmpCommand(const uint8_t* frame, uint32_t length,
                                        uint32_t timeoutMs) override;
    std::vector<uint8_t> SendNusCommand(const uint8_t* request, uint32_t length,
                                        uint32_t timeoutMs) override;
    void RegisterNusDataCallback(
        std::function<void(const uint8_t* data, uint32_t length)> callback) override;
    int SetActiveChannelCount(uint8_t channelCount) override;
    int SetActiveLayout(uint8_t channelCount, uint16_t framesPerNotification,
                        uint8_t bytesPerSample, bool littleEndian, uint16_t samplingRate) override;

private:
    // Opening (BlueZBleDeviceOpen.cpp).
    void Open();
    void OpenAttempt();
    void SelectHandlerFromServices();
    void ReadDeviceInformation();
    void UseNusDefaultLayout();
    void ReadLegacyConfiguration();
    void ReadConfigurationBurst(const std::string& characteristic,
                                GattLink::NotificationHandler record,
                                const std::function<void()>& reset, const char* failure);
    void OnChannelConfigAvailable(const std::string& value) noexcept;
    void OnPayloadChannelConfigAvailable(const std::string& value) noexcept;
    void OnFilterChannelConfigAvailable(const std::string& value) noexcept;
    // Counts one record of a configuration read; `configMutex_` held.
    void RecordArrived(uint16_t& received, uint16_t expected);
    void ResetConfiguration();
    // A copy of the configuration records, for the frame assembler.
    struct ConfigurationRecords {
        QELTBLE_AMPLIFIER_CONFIGURATION amplifier{};
        ChannelMap channels;
        FilterMap filters;
        PayloadLayout layout;
    };
    // Copies the records under `configMutex_`, and the fields derived from
    // them (channel types, values per frame, sampling rate) into the device
    // information.
    ConfigurationRecords PublishConfiguration();
    void CompleteOpen();
    void OnBattery(const std::string& value) noexcept;

    // Streaming (BlueZBleDeviceStreaming.cpp).
    // Registrations take the state lock, which this thread holds while it
    // runs one of the device's data callbacks.
    void RefuseInDataCallback() const;
    void SubscribeStreaming();
    void UnsubscribeStreaming();
    void OnEEGAvailable(const std::string& payload) noexcept;
    void FreeStreamingBuffers();
    QELTBLE_HANDLE OwnHandle() const;

    // Command channel (BlueZBleDeviceCommands.cpp).
    enum class NusPhase {
        Idle,      // no exchange: notifications only reach the data callable
        Draining,  // before the write: notifications are stale traffic
        Awaiting,  // after the write: notifications carry the answer
    };
    using NusDataCallback = std::function<void(const uint8_t* data, uint32_t length)>;
    // Waits until the command channel has been quiet for a window (or the
    // drain limit passed), then expects the answer.
    void DrainCommandChannel();
    std::vector<uint8_t> AwaitResponse(uint32_t timeoutMs);
    void SubscribeCommandChannel();
    // Ends an exchange: no answer is expected any more, and the
    // subscription is given back unless the data callable holds it.
    void EndExchange(bool subscribed) noexcept;
    void OnNusResponse(const std::string& value) noexcept;

    // Active layout (BlueZBleDeviceLayout.cpp).
    struct SampleFormat {
        uint8_t bytesPerSample;
        bool littleEndian;
    };
    struct LayoutRequest {
        uint8_t channelCount;
        uint16_t framesPerNotification;        // 0: the frames of the layout in force
        std::optional<uint16_t> samplingRate;  // absent: the rate in force
        std::optional<SampleFormat> format;    // absent: the handler's format stays
    };
    int RequestLayout(LayoutRequest request);
    // Fills in what the request keeps of the layout in force and checks that
    // the layout fits the frame ring and the records; state lock held.
    bool ResolveLayout(LayoutRequest& request);
    // Replaces the sample format, the records, the derived device
    // information and the assembler's layout; state lock held.
    void ApplyLayout(const LayoutRequest& request);
    // The records of the NUS layout for `channelCount` channels and
    // `framesPerNotification` frames in the handler's sample width.
    void SynthesizeNusLayout(uint8_t channelCount, uint16_t framesPerNotification,
                             uint16_t samplingRate);
    // True on the bus worker while it delivers this device's frames, that
    // is with the state lock held by the calling thread.
    bool InsideOwnDelivery() const;

    // SMP exchanges (BlueZBleDeviceSmp.cpp).
    void OnSmpResponse(const std::string& value) noexcept;

    // Supervision (BlueZBleDeviceSupervision.cpp).
    bool StopRequested();
    void OnDeviceDisconnected() noexcept;
    void NotifyConnectionState(uint32_t state) noexcept;
    void ReconnectLoop() noexcept;
    void Reconnect();
    void Close() noexcept;

    const std::string serial_;
    const DeviceTimings timings_;
    const DeviceHandleSource handleSource_;

    // The handler never changes once chosen; `ownedHandler_` holds it when
    // the device created it.
    std::unique_ptr<IProtocolHandler> ownedHandler_;
    IProtocolHandler* handler_ = nullptr;

    // Configuration of the current open: written by the opening thread and,
    // during a configuration read, by the bus worker.
    std::mutex configMutex_;
    std::condition_variable configCv_;
    bool burstDone_ = false;
    ProtocolUUIDs uuids_;
    QELTBLE_AMPLIFIER_CONFIGURATION amplifier_{};
    ChannelMap channels_;
    FilterMap filters_;
    PayloadLayout layout_;
    uint16_t channelReceived_ = 0;
    uint16_t payloadReceived_ = 0;
    uint16_t filterReceived_ = 0;

    mutable std::mutex infoMutex_;
    QELTBLE_DEVICE_INFORMATION deviceInfo_{};
    std::atomic<uint8_t> battery_{100};

    // Streaming.
    std::mutex stateMutex_;
    bool connected_ = false;
    FrameAssembler assembler_;
    QELTBLE_CONNECTION_STATE_CALLBACK connectionStateCallback_ = nullptr;
    std::atomic<bool> dataSubscribed_{false};
    std::atomic<bool> batterySubscribed_{false};
    // A layout change asked for from the device's own data callback,
    // applied once the notification being delivered is done.
    std::optional<LayoutRequest> pendingLayout_;

    // Command channel.
    std::mutex exchangeMutex_;
    std::mutex nusMutex_;
    std::condition_variable nusCondition_;
    NusPhase nusPhase_ = NusPhase::Idle;
    bool nusTraffic_ = false;  // a notification arrived while draining
    qelt::ResponseCollector nusResponse_;
    std::shared_ptr<const NusDataCallback> nusDataCallback_;
    // Whether the data callable holds a subscription of the notify
    // characteristic; written under `exchangeMutex_`.
    std::atomic<bool> nusSubscribed_{false};

    // The SMP exchange in progress: the response collected from the SMP
    // characteristic's notifications, signalled when complete.
    std::mutex smpExchangeMutex_;
    std::mutex smpMutex_;
    std::condition_variable smpCondition_;
    SmpResponseAssembler smpResponse_;

    // Supervision.
    std::mutex reconnectMutex_;
    std::condition_variable reconnectCv_;
    bool reconnectRequested_ = false;
    bool stopRequested_ = false;

    // Declared last but the thread: its bus worker calls into the members
    // above until the link is torn down.
    GattLink link_;
    std::thread reconnectThread_;
};

}  // namespace Qelt::BLE
