// The active layout: the host's side of the sample layout of a NUS-generation
// amplifier (channels, frames per notification, sample width and byte order,
// sampling rate), replaced at run time so that the notifications that follow
// are decoded in the new shape. Nothing is sent to the amplifier; the
// application switches it with a command frame.
//
// A layout is refused (-1) before anything changes: a count of 0, a width
// other than 3 or 4 bytes, more frames per notification than the frame ring
// of the open holds, records whose 16-bit counts it would overflow, or a
// device that is not open (reconnecting). An accepted layout replaces the
// handler's sample format, the configuration records, the device
// information derived from them (sampling rate, values per frame, channel
// types) and the frame assembler's layout, all under the state lock, so it
// takes effect between two notifications even while streaming. Asked for
// from the device's own data callback, where the state lock is already held,
// it is checked at once and applied when the notification being delivered
// is done.
#include <optional>
#include <utility>

#include "device/BlueZBleDevice.h"
#include "protocol/NusLayout.h"
#include "protocol/QeltNusProtocolHandler.h"

namespace Qelt::BLE {

namespace {

constexpr int kLayoutAccepted = 0;
constexpr int kLayoutRefused = -1;

}  // namespace

int BlueZBleDevice::SetActiveLayout(uint8_t channelCount, uint16_t framesPerNotification,
                                    uint8_t bytesPerSample, bool littleEndian,
                                    uint16_t samplingRate) {
    if (channelCount == 0 || framesPerNotification == 0 ||
        (bytesPerSample != 3 && bytesPerSample != 4)) {
        return kLayoutRefused;
    }
    return RequestLayout(LayoutRequest{channelCount, framesPerNotification, samplingRate,
                                       SampleFormat{bytesPerSample, littleEndian}});
}

int BlueZBleDevice::SetActiveChannelCount(uint8_t channelCount) {
    if (channelCount == 0) {
        return kLayoutRefused;
    }
    // The frames, the sampling rate and the sample format stay.
    return RequestLayout(LayoutRequest{channelCount, 0, std::nullopt, std::nullopt});
}

int BlueZBleDevice::RequestLayout(LayoutRequest request) {
    if (InsideOwnDelivery()) {
        if (!ResolveLayout(request)) {
            return kLayoutRefused;
        }
        pendingLayout_ = request;
        return kLayoutAccepted;
    }
    std::lock_guard lock(stateMutex_);
    if (!ResolveLayout(request)) {
        return kLayoutRefused;
    }
    ApplyLayout(request);
    return kLayoutAccepted;
}

bool BlueZBleDevice::ResolveLayout(LayoutRequest& request) {
    // The layout in force is the pending one, when there is one.
    if (request.framesPerNotification == 0) {
        const uint16_t frames = pendingLayout_ ? pendingLayout_->framesPerNotification
                                               : assembler_.FramesPerNotification();
        request.framesPerNotification = frames != 0 ? frames : 1;
    }
    if (!request.samplingRate) {
        if (pendingLayout_) {
            request.samplingRate = pendingLayout_->samplingRate;
        } else {
            std::lock_guard lock(configMutex_);
            request.samplingRate = amplifier_.samplingRate;
        }
    }
    if (!request.format && pendingLayout_) {
        request.format = pendingLayout_->format;
    }
    const uint32_t ring = assembler_.RingSize();
    // Only a NUS handler takes another width; any other keeps its own.
    const bool takesFormat = dynamic_cast<QeltNusProtocolHandler*>(handler_) != nullptr;
    const uint8_t width = request.format && takesFormat ? request.format->bytesPerSample
                                                        : handler_->GetBytesPerChannel();
    return ring != 0 && request.framesPerNotification <= ring &&
           NusLayoutFits(request.channelCount, request.framesPerNotification, width);
}

void BlueZBleDevice::ApplyLayout(const LayoutRequest& request) {
    if (auto* nus = dynamic_cast<QeltNusProtocolHandler*>(handler_);
        nus != nullptr && request.format) {
        nus->SetSampleFormat(request.format->bytesPerSample, request.format->littleEndian);
    }
    SynthesizeNusLayout(request.channelCount, request.framesPerNotification,
                        request.samplingRate.value_or(0));
    const ConfigurationRecords records = PublishConfiguration();
    // Checked to fit when the request was resolved.
    assembler_.Relayout(records.amplifier, records.channels, records.layout);
}

void BlueZBleDevice::SynthesizeNusLayout(uint8_t channelCount, uint16_t framesPerNotification,
                                         uint16_t samplingRate) {
    NusLayout synthesized = MakeNusLayout(channelCount, framesPerNotification,
                                          handler_->GetBytesPerChannel(), samplingRate);
    std::lock_guard lock(configMutex_);
    amplifier_ = synthesized.amplifier;
    channels_ = std::move(synthesized.channels);
    layout_ = std::move(synthesized.layout);
}

}  // namespace Qelt::BLE
