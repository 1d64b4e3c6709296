// The command side of a NUS-generation amplifier's UART service: it gathers
// request frames from what the host writes to RX and answers each with a
// response frame notified on TX, split into notifications of at most MTU - 3
// bytes as a real peripheral must.
//
// By default a command is answered at once with status 0 and the request's
// payload; the layout command (kLayoutCommand) switches the amplifier's
// sample layout and answers with the layout in force. Tests script the answer
// per command code: another status or payload, a latency, no answer, a
// corrupt checksum, trailing bytes, raw bytes instead of a frame, the answer
// split over k notifications with gaps between them, the tail of a split
// answer lost. Stale traffic, the
// unsolicited notifications a host must not take for an answer, follows
// every enabling of TX notifications when asked for. Every request is logged
// with the quiet time before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BusValue.h"
#include "CommandFrame.h"
#include "GattProfile.h"
#include "PeerConfig.h"
#include "SimContext.h"
#include "Timer.h"

namespace QeltSim {

// How the answers to one command code are sent.
struct CommandScript {
    std::optional<uint8_t> status;  // default: the command's own status
    std::optional<Bytes> payload;   // default: the command's own payload
    uint64_t latencyUsec = 0;       // before the first notification
    bool noAnswer = false;
    bool corruptChecksum = false;
    Bytes trailing;            // sent after the frame, as part of the answer
    std::optional<Bytes> raw;  // sent instead of the frame (and trailing)
    uint32_t parts = 1;        // the answer in this many notifications (or more)
    uint64_t gapUsec = 0;      // between the notifications of one answer
    bool loseTail = false;     // the last notification of a split answer is never sent
};

// Unsolicited notifications after TX notifications are enabled.
struct StaleTraffic {
    uint32_t count = 0;
    uint64_t intervalUsec = 0;
    Bytes value;
};

struct LoggedRequest {
    uint8_t command = 0;
    Bytes payload;
    // Since the last notification on TX, or since TX notifications were
    // enabled when there was none since.
    uint64_t quietUsec = 0;
};

class NusResponder {
public:
    // Switches the sample layout. Payload (7 bytes): channels (1..255),
    // frames per notification (2 bytes big-endian, 1..64), bytes per sample
    // (3 or 4), byte order (0 big-endian, 1 little-endian), sampling rate
    // (2 bytes big-endian, 0 keeps the rate). Answer: status 0 and the same
    // 7 bytes for the layout now in force (rate filled in), or status
    // kStatusRefused and no payload when the request is malformed or one
    // notification would not fit one packet of the link.
    static constexpr uint8_t kLayoutCommand = 0x4C;
    static constexpr uint8_t kStatusRefused = 0x01;

    // `config` is the amplifier's, which the layout command changes;
    // `layoutChanged` is told after it did. `key` names the amplifier in the
    // counters.
    NusResponder(SimContext& context, PeerConfig& config, const std::string& key,
                 std::function<void()> layoutChanged);
    NusResponder(const NusResponder&) = delete;
    NusResponder& operator=(const NusResponder&) = delete;

    // The link's GATT client is ready (or gone, with null): answers still
    // pending are dropped with it.
    void Attach(Notifier* link);
    // Bytes the host wrote to RX.
    void Written(const Bytes& bytes);
    // TX notifications were enabled or disabled at the amplifier.
    void NotificationsChanged(bool enabled);

    void Script(uint8_t command, const CommandScript& script) { scripts_[command] = script; }
    void ClearScripts() { scripts_.clear(); }
    void SetStaleTraffic(const StaleTraffic& traffic) { stale_ = traffic; }
    const std::vector<LoggedRequest>& Log() const { return log_; }

private:
    struct Answer {
        uint8_t status = 0;
        Bytes payload;
    };

    Answer Execute(const CommandRequest& request);
    Answer SwitchLayout(const Bytes& payload);
    void Respond(const CommandRequest& request);
    // Queues `value` on TX at the absolute time `whenUsec`.
    void Queue(uint64_t whenUsec, Bytes value);
    void SendDue();
    void Notify(const Bytes& value);

    SimContext& context_;
    PeerConfig& config_;
    const std::string key_;
    std::function<void()> layoutChanged_;
    Notifier* link_ = nullptr;
    RequestAssembler requests_;
    std::map<uint8_t, CommandScript> scripts_;
    StaleTraffic stale_;
    // Notifications to send, by due time (in order for equal times).
    std::multimap<uint64_t, Bytes> queue_;
    Timer timer_;
    uint64_t lastTraffic_ = 0;
    std::vector<LoggedRequest> log_;
};

}  // namespace QeltSim
