// SMP exchanges: one request written to the SMP characteristic as a write
// command, one response collected from its notifications. The application's
// thread writes and waits; the bus worker adds each notification to the
// response and wakes the waiter once the header's length has arrived. The
// notifications are switched on for each exchange and off after it.
//
// Responses are not matched to requests: the first complete frame after the
// exchange began is its response. One exchange per device runs at a time;
// the exchanges of several threads take turns.
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/ApiException.h"
#include "bluez/BlueZConnection.h"
#include "device/BlueZBleDevice.h"
#include "qeltble.h"
#include "smp/SmpFrame.h"

namespace Qelt::BLE {

namespace {

constexpr const char* kTimedOutMessage = "SMP command timed out waiting for response";

}  // namespace

std::vector<uint8_t> BlueZBleDevice::SendSmpCommand(const uint8_t* frame, uint32_t length,
                                                    uint32_t timeoutMs) {
    // From a callback on the bus worker this would wait for a response that
    // the waiting worker itself has to deliver.
    if (link_.OnWorkerThread()) {
        throw ApiException(BlueZUtil::kExecuteOnWorkerMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    // Exchanges of two threads take turns, so that neither takes the
    // other's response.
    std::lock_guard exchange(smpExchangeMutex_);
    {
        std::lock_guard lock(smpMutex_);
        smpResponse_.Begin();
    }
    // A failure to subscribe or to write ends the exchange with the link's
    // own error (code 3).
    link_.Subscribe(kSmpCharacteristicUuid,
                    [this](const std::string& value) { OnSmpResponse(value); });
    link_.Write(kSmpServiceUuid, kSmpCharacteristicUuid,
                std::string(reinterpret_cast<const char*>(frame), length), false);

    std::vector<uint8_t> response;
    {
        std::unique_lock lock(smpMutex_);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        smpCondition_.wait_until(lock, deadline, [this] { return smpResponse_.Complete(); });
        // A partial response is discarded with the exchange.
        response = smpResponse_.Take();
    }
    link_.Unsubscribe(kSmpCharacteristicUuid);
    if (response.empty()) {
        throw std::runtime_error(kTimedOutMessage);
    }
    return response;
}

void BlueZBleDevice::OnSmpResponse(const std::string& value) noexcept {
    bool complete = false;
    {
        std::lock_guard lock(smpMutex_);
        complete = smpResponse_.Add(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    }
    if (complete) {
        smpCondition_.notify_one();
    }
}

}  // namespace Qelt::BLE
