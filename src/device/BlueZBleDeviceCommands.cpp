// The command channel of NUS-generation amplifiers: one request/response
// exchange at a time over the UART service, and the forwarding of every
// notification of its notify characteristic to a registered callable.
//
// An exchange subscribes the notify characteristic, lets stale traffic die
// down (notifications that arrive before the request is written are thrown
// away; the write follows a quiet window), writes the request without
// response and collects the answer until the length its first bytes
// announce has arrived, the bytes cannot be an answer, or the caller's
// time-out passes. Then the subscription is given back, unless the
// registered callable holds it: that one stays in place.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/ApiException.h"
#include "bluez/BlueZConnection.h"
#include "device/BlueZBleDevice.h"
#include "protocol/ProtocolUUIDs.h"
#include "qeltble.h"

namespace Qelt::BLE {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<uint8_t> BlueZBleDevice::SendNusCommand(const uint8_t* request, uint32_t length,
                                                    uint32_t timeoutMs) {
    // From a callback on the bus worker this would wait for an exchange
    // that waits for the worker.
    if (link_.OnWorkerThread()) {
        throw ApiException(BlueZUtil::kExecuteOnWorkerMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    std::lock_guard exchange(exchangeMutex_);
    {
        std::lock_guard lock(nusMutex_);
        nusResponse_.Reset();
        nusTraffic_ = false;
        nusPhase_ = NusPhase::Draining;
    }
    bool subscribed = false;
    try {
        SubscribeCommandChannel();
        subscribed = true;
        DrainCommandChannel();
        const std::string value = request != nullptr
                                      ? std::string(reinterpret_cast<const char*>(request), length)
                                      : std::string();
        link_.Write(kNusServiceUuid, kNusRxUuid, value, false);
        std::vector<uint8_t> response = AwaitResponse(timeoutMs);
        EndExchange(subscribed);
        return response;
    } catch (...) {
        EndExchange(subscribed);
        throw;
    }
}

void BlueZBleDevice::SubscribeCommandChannel() {
    link_.Subscribe(kNusTxUuid, [this](const std::string& value) { OnNusResponse(value); });
}

void BlueZBleDevice::DrainCommandChannel() {
    std::unique_lock lock(nusMutex_);
    const Clock::time_point start = Clock::now();
    while (true) {
        const bool traffic = nusCondition_.wait_until(
            lock, Clock::now() + timings_.commandQuietWindow, [this] { return nusTraffic_; });
        nusTraffic_ = false;
        if (!traffic || Clock::now() - start >= timings_.commandDrainLimit) {
            break;
        }
    }
    // From here on a notification is taken as the answer.
    nusResponse_.Reset();
    nusPhase_ = NusPhase::Awaiting;
}

std::vector<uint8_t> BlueZBleDevice::AwaitResponse(uint32_t timeoutMs) {
    std::unique_lock lock(nusMutex_);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    nusCondition_.wait_until(lock, deadline, [this] { return nusResponse_.Finished(); });
    // Whatever arrived: a whole answer, the start of one, or nothing.
    nusPhase_ = NusPhase::Idle;
    return nusResponse_.Take();
}

void BlueZBleDevice::EndExchange(bool subscribed) noexcept {
    {
        std::lock_guard lock(nusMutex_);
        nusPhase_ = NusPhase::Idle;
        nusResponse_.Reset();
    }
    try {
        if (nusSubscribed_) {
            // A failed subscription of the exchange took the callable's
            // away; it is asked for again.
            if (!subscribed) {
                SubscribeCommandChannel();
            }
        } else if (subscribed) {
            link_.Unsubscribe(kNusTxUuid);
        }
    } catch (...) {
        // The link is gone: its subscriptions went with it.
    }
}

void BlueZBleDevice::OnNusResponse(const std::string& value) noexcept {
    try {
        const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
        const auto length = static_cast<uint32_t>(value.size());
        std::shared_ptr<const NusDataCallback> callback;
        {
            std::lock_guard lock(nusMutex_);
            callback = nusDataCallback_;
        }
        if (callback) {
            try {
                (*callback)(bytes, length);
            } catch (...) {
                // The callable's failure must not reach the bus worker.
            }
        }
        std::lock_guard lock(nusMutex_);
        switch (nusPhase_) {
            case NusPhase::Draining:
                nusTraffic_ = true;
                nusCondition_.notify_one();
                break;
            case NusPhase::Awaiting:
                nusResponse_.Add(bytes, value.size());
                if (nusResponse_.Finished()) {
                    nusCondition_.notify_one();
                }
                break;
            case NusPhase::Idle:
                break;
        }
    } catch (...) {
        // Nothing may escape into the bus worker.
    }
}

void BlueZBleDevice::RegisterNusDataCallback(
    std::function<void(const uint8_t* data, uint32_t length)> callback) {
    // On the bus worker this would wait for an exchange that waits for the
    // worker.
    if (link_.OnWorkerThread()) {
        throw ApiException(BlueZUtil::kExecuteOnWorkerMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    std::lock_guard exchange(exchangeMutex_);
    const bool registering = static_cast<bool>(callback);
    {
        std::lock_guard lock(nusMutex_);
        nusDataCallback_ =
            registering ? std::make_shared<const NusDataCallback>(std::move(callback)) : nullptr;
    }
    if (registering && !nusSubscribed_) {
        SubscribeCommandChannel();
        nusSubscribed_ = true;
    } else if (!registering && nusSubscribed_) {
        link_.Unsubscribe(kNusTxUuid);
        nusSubscribed_ = false;
    }
}

}  // namespace Qelt::BLE
