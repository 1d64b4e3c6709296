/*
 * Turns bytes the host writes to RX into command requests, runs each one and sends the answer
 * frame back as timed notifications on TX. A request goes from Written through Respond to Execute,
 * where the layout command reconfigures the amplifier and any other command echoes its payload; a
 * per-command script can then change the answer. Respond cuts the frame into parts, and Queue
 * files them in a time-ordered multimap that one timer drains through SendDue and Notify.
 * lastTraffic_ is set when TX notifications are enabled and after each notification the link
 * accepts, and Written reads it to log each request's quiet time. Attach(nullptr) drops the queue,
 * the timer and any half-received request.
 */
#include "NusResponder.h"

#include <algorithm>
#include <utility>

#include "Amplifier.h"

namespace QeltSim {

namespace {

// One byte of channels, two of frames, one of width, one of byte order and two of rate: 1 + 2 + 1
// + 1 + 2 = 7.
constexpr size_t kLayoutPayloadSize = 7;
constexpr uint16_t kMaxFramesPerNotification = 64;
// The longest attribute value ATT carries.
constexpr size_t kMaxValueLength = 512;

// High byte first: {0x00, 0x40} reads as 64.
uint16_t BigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void PutBigEndian16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

NusResponder::NusResponder(SimContext& context, PeerConfig& config, const std::string& key,
                           std::function<void()> layoutChanged)
    : context_(context),
      config_(config),
      key_(key),
      layoutChanged_(std::move(layoutChanged)),
      timer_(context.event) {}

void NusResponder::Attach(Notifier* link) {
    link_ = link;
    if (link_ == nullptr) {
        // What the amplifier had not sent yet dies with the link, and so
        // does a request it had only partly received.
        queue_.clear();
        timer_.Cancel();
        requests_ = RequestAssembler();
    }
}

void NusResponder::NotificationsChanged(bool enabled) {
    if (!enabled) {
        return;
    }
    lastTraffic_ = Timer::Now();
    // The first stale value is due one interval after enabling, not at once: count 3 with 1000 µs
    // gives +1000, +2000 and +3000. With an interval of 0, all of them are due now.
    for (uint32_t i = 1; i <= stale_.count; ++i) {
        Queue(lastTraffic_ + i * stale_.intervalUsec, stale_.value);
    }
}

void NusResponder::Written(const Bytes& bytes) {
    for (const CommandRequest& request : requests_.Add(bytes)) {
        context_.counters.Add("commands:" + key_);
        // lastTraffic_ stays 0 until the first enabling or notification, so a request before then
        // logs the whole time since the clock's zero. The min keeps the unsigned difference from
        // wrapping if lastTraffic_ were ahead of now.
        log_.push_back(LoggedRequest{request.command, request.payload,
                                     Timer::Now() - std::min(lastTraffic_, Timer::Now())});
        Respond(request);
    }
}

NusResponder::Answer NusResponder::Execute(const CommandRequest& request) {
    if (request.command == kLayoutCommand) {
        return SwitchLayout(request.payload);
    }
    // Any other command is acknowledged with its own payload.
    return Answer{0, request.payload};
}

NusResponder::Answer NusResponder::SwitchLayout(const Bytes& payload) {
    AmplifierConfig& amplifier = config_.amplifier;
    // Only an exact 7-byte payload on a NUS-generation amplifier is parsed; anything else is
    // refused without touching the config.
    if (payload.size() != kLayoutPayloadSize || amplifier.generation != Generation::Nus) {
        return Answer{kStatusRefused, {}};
    }
    const uint8_t channels = payload[0];
    const uint16_t frames = BigEndian16(&payload[1]);
    const uint8_t width = payload[3];
    const uint8_t order = payload[4];
    const uint16_t rate = BigEndian16(&payload[5]);
    // Example: 8 channels × 8 frames × 3 bytes is 192, which fits a link that carries 244 bytes
    // (MTU 247). With no link the test is against the 512-byte ATT maximum instead.
    const size_t notification = static_cast<size_t>(channels) * frames * width;
    const size_t packet = link_ != nullptr ? link_->NotificationLimit() : kMaxValueLength;
    if (channels == 0 || frames == 0 || frames > kMaxFramesPerNotification ||
        (width != 3 && width != 4) || order > 1 || notification > packet) {
        return Answer{kStatusRefused, {}};
    }
    // Every channel is reset to a default ChannelConfig, so per-channel settings made before the
    // switch are lost.
    amplifier.channels.assign(channels, ChannelConfig{});
    amplifier.framesPerNotification = frames;
    amplifier.nusBytesPerSample = width;
    amplifier.nusLittleEndian = order == 1;
    if (rate != 0) {
        amplifier.samplingRate = rate;
    }
    // The callback runs after the config is fully updated and before the answer is built.
    if (layoutChanged_) {
        layoutChanged_();
    }
    // With braces this is a one-byte buffer holding the channel count, not a buffer that many
    // bytes long.
    Bytes inForce{channels};
    PutBigEndian16(inForce, frames);
    inForce.push_back(width);
    inForce.push_back(order);
    // The rate actually in force is echoed, so a request with rate 0 gets the unchanged current
    // rate back.
    PutBigEndian16(inForce, amplifier.samplingRate);
    return Answer{0, inForce};
}

void NusResponder::Respond(const CommandRequest& request) {
    // Execute runs before the script is consulted, so a layout command still takes effect when its
    // script says noAnswer.
    const Answer answer = Execute(request);
    static const CommandScript kUnscripted{};
    const auto scripted = scripts_.find(request.command);
    const CommandScript& script = scripted != scripts_.end() ? scripted->second : kUnscripted;
    if (script.noAnswer) {
        return;
    }
    Bytes frame = BuildResponseFrame(request.command, script.status.value_or(answer.status),
                                     script.payload.value_or(answer.payload));
    // Inverts the frame's last byte before any trailing bytes are added, so the trailing bytes
    // stay intact.
    if (script.corruptChecksum) {
        frame.back() ^= 0xFF;
    }
    frame.insert(frame.end(), script.trailing.begin(), script.trailing.end());
    // A raw script replaces everything built above, including the trailing bytes and a corrupted
    // checksum.
    if (script.raw) {
        frame = *script.raw;
    }

    // At most one packet per notification; more when the script asks for
    // smaller parts.
    const size_t packet = link_ != nullptr ? link_->NotificationLimit() : frame.size();
    const size_t parts = std::max<uint32_t>(script.parts, 1);
    // Part size is ceil(frame / parts), capped at the packet size and never 0. A 20-byte frame in
    // 3 parts sends 7, 7 and 6 bytes; a 600-byte frame with 1 part on a 244-byte link sends 244,
    // 244 and 112. An empty frame queues nothing.
    const size_t part = std::max<size_t>(1, std::min(packet, (frame.size() + parts - 1) / parts));
    // The latency delays only the first part; each later part comes gapUsec after the one before
    // it.
    uint64_t when = Timer::Now() + script.latencyUsec;
    for (size_t offset = 0; offset < frame.size(); offset += part) {
        const size_t size = std::min(part, frame.size() - offset);
        const bool last = offset + size >= frame.size();
        // offset != 0 limits loseTail to answers that really were split; a one-part answer is
        // still sent.
        if (last && script.loseTail && offset != 0) {
            break;
        }
        Queue(when, Bytes(frame.begin() + offset, frame.begin() + offset + size));
        when += script.gapUsec;
    }
}

void NusResponder::Queue(uint64_t whenUsec, Bytes value) {
    // Equal due times keep insertion order in the multimap, so the parts of one answer stay in
    // sequence.
    queue_.emplace(whenUsec, std::move(value));
    // The timer is re-armed for the earliest entry on every insert, so a value due sooner than the
    // pending one is not held back.
    timer_.StartAt(queue_.begin()->first, [this] { SendDue(); });
}

void NusResponder::SendDue() {
    const uint64_t now = Timer::Now();
    while (!queue_.empty() && queue_.begin()->first <= now) {
        // The value is moved out before erase destroys the entry.
        const Bytes value = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        Notify(value);
    }
    if (!queue_.empty()) {
        // Values that are not yet due keep the timer running for the earliest of them.
        timer_.StartAt(queue_.begin()->first, [this] { SendDue(); });
    }
}

void NusResponder::Notify(const Bytes& value) {
    // Without a link, due values are dropped.
    if (link_ == nullptr) {
        return;
    }
    // Only a notification the link accepts counts as traffic for the quiet time of the next
    // request.
    if (link_->Notify(AmplifierUuids::kUartTx, value.data(), value.size())) {
        lastTraffic_ = Timer::Now();
    }
}

}  // namespace QeltSim
