// Draining, holding back, status and stop conditions of a recording.
#include "RecordingLoop.h"

#include <cstdio>
#include <cstring>

#include "StopSignal.h"

namespace QeltTool {

namespace {

// Run sleeps at most this long between drains, and less when a stop is requested, so queued frames
// reach the recorder in steps of about 200 ms.
constexpr auto kDrainInterval = std::chrono::milliseconds(200);

// Frames divided by the sampling rate, to two decimals: 512 frames at 256 Hz give "2.00 s".
std::string Seconds(uint64_t frames, unsigned rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
    return text;
}

// Whether the amplifier has the sampling rate, frame and channels it had.
bool SameConfiguration(const Device& device, const QELTBLE_DEVICE_INFORMATION& before,
                       const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channelsBefore) {
    // Information and channel records are read from the device now and compared with the snapshot
    // the constructor took.
    const QELTBLE_DEVICE_INFORMATION now = device.Information();
    const auto channels = device.Channels();
    // The channel type arrays are compared byte by byte over their whole size.
    if (now.samplingRate != before.samplingRate ||
        now.numberOfAcquiredChannels != before.numberOfAcquiredChannels ||
        std::memcmp(now.channelTypes, before.channelTypes, sizeof now.channelTypes) != 0 ||
        channels.size() != channelsBefore.size()) {
        return false;
    }
    // Records are compared position by position, so the same channels in another order count as a
    // change.
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].channelId != channelsBefore[i].channelId ||
            channels[i].channelType != channelsBefore[i].channelType ||
            channels[i].scale != channelsBefore[i].scale) {
            return false;
        }
    }
    return true;
}

// Moves the frames before position `end` and the events before event index
// `events` from `from` into a batch of their own.
QueuedBatch Split(QueuedBatch& from, uint64_t end, std::size_t events, std::size_t width) {
    QueuedBatch front;
    front.firstPosition = from.firstPosition;
    // Frames are `width` values each, so with firstPosition 100, end 103 and width 10 the first 30
    // values move. `end` must not lie before firstPosition, and `events` is a count of events, not
    // a position.
    const std::size_t values = static_cast<std::size_t>(end - from.firstPosition) * width;
    front.values.assign(from.values.begin(), from.values.begin() + values);
    from.values.erase(from.values.begin(), from.values.begin() + values);
    front.events.assign(from.events.begin(), from.events.begin() + events);
    from.events.erase(from.events.begin(), from.events.begin() + events);
    from.firstPosition = end;
    return front;
}

}  // namespace

// The device's information and channel records are copied once here; every later recovery is
// compared with this snapshot.
RecordingLoop::RecordingLoop(FrameQueue& queue, const Device& device, const RecordingLayout& layout,
                             Recorder& recorder)
    : queue_(queue),
      device_(device),
      layout_(layout),
      recorder_(recorder),
      info_(device.Information()),
      channels_(device.Channels()) {}

// The loop tests for completion, a change and a stop before each wait. It returns changed_, which
// is empty when the recording completed or a stop was requested.
std::optional<std::string> RecordingLoop::Run() {
    const auto started = std::chrono::steady_clock::now();
    uint64_t shownSecond = 0;
    while (!recorder_.Complete() && !changed_ && !StopSignal::Requested()) {
        // The result of the wait is not needed: the loop condition tests the stop request again.
        StopSignal::WaitFor(kDrainInterval);
        // Frames after a loss that has not been recovered stay in held_. Run never drains with
        // `final`, so they reach the recorder only through a later Drain(true).
        Drain(false);
        const auto second = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count());
        // The status appears only when the whole-second count grows. If one pass takes longer than
        // a second, the missed seconds get no line of their own.
        if (second > shownSecond) {
            shownSecond = second;
            ShowStatus();
        }
    }
    return changed_;
}

void RecordingLoop::Drain(bool final) {
    QueuedBatch batch = queue_.Take();
    // Rejected frames are only added up here; they never join held_.
    rejected_ += batch.rejectedFrames;
    const std::size_t width = layout_.frameWidth;
    if (batch.values.size() >= width) {
        // The last value of a frame is its validity, so the one before it is the battery level of
        // the batch's last frame.
        battery_ = static_cast<unsigned>(batch.values[batch.values.size() - 2]);
    }
    for (const ConnectionEvent& event : batch.events) {
        // Connection messages appear as soon as the batch is taken, even for frames that are still
        // held back.
        Report(event);
    }
    // An empty held_ takes its position from the new batch. Otherwise the batch is appended, on
    // the understanding that its first frame follows the last held one.
    if (held_.values.empty() && held_.events.empty()) {
        held_.firstPosition = batch.firstPosition;
    }
    held_.values.insert(held_.values.end(), batch.values.begin(), batch.values.end());
    held_.events.insert(held_.events.end(), batch.events.begin(), batch.events.end());

    // Everything up to a loss of the link that has no recovery yet can go;
    // of the rest, the configuration is checked at each recovery.
    std::size_t release = held_.events.size();
    // This walks back over the trailing losses that have no recovery after them. With events [lost
    // at 10, back at 15, lost at 40], release is 2. With `final` the loop does not run, so release
    // stays at the count and everything goes.
    for (std::size_t i = held_.events.size(); i-- > 0 && !final;) {
        if (held_.events[i].connected) {
            break;
        }
        release = i;
    }
    // With release 2 above, frames before position 40 are handed over. Without a pending loss, end
    // lies one past the last held frame: firstPosition 100 with 50 values of width 10 gives 105.
    const uint64_t end = release < held_.events.size()
                             ? held_.events[release].position
                             : held_.firstPosition + held_.values.size() / width;
    QueuedBatch ready = Split(held_, end, release, width);
    for (const ConnectionEvent& event : ready.events) {
        if (!event.connected) {
            // Checked once per hand-over: a change stops the recording where
            // the first new connection of it began.
            CheckConfiguration(event.position);
            break;
        }
    }
    // The recorder gets the frames only after CheckConfiguration, so a StopAt for the new
    // connection always comes before its frames.
    recorder_.Add(ready);
}

void RecordingLoop::Finish() {
    ShowStatus();
    status_.Finish();
}

void RecordingLoop::CheckConfiguration(uint64_t resumedAt) {
    // Once changed_ is set, the device is not queried again, and StopAt is called at most once.
    if (!changed_ && !SameConfiguration(device_, info_, channels_)) {
        changed_ = "the amplifier came back with another configuration";
        recorder_.StopAt(resumedAt);
    }
}

void RecordingLoop::Report(const ConnectionEvent& event) {
    if (!event.connected) {
        connected_ = false;
        // lostAt_ is the time the matching "restored" message measures from.
        lostAt_ = event.when;
        // The loss is shown as a time in the recording: position 2560 at 256 Hz gives "10.00 s".
        status_.Message("connection lost at " + Seconds(event.position, layout_.samplingRate) +
                        ", reconnecting ...");
        return;
    }
    connected_ = true;
    char text[96];
    std::snprintf(text, sizeof text, "connection restored after %.1f s",
                  std::chrono::duration<double>(event.when - lostAt_).count());
    status_.Message(text);
}

void RecordingLoop::ShowStatus() {
    char text[160];
    // The recorded time is derived from the accepted frames, not from the wall clock. The battery
    // figure is the last one a drain saw.
    std::snprintf(text, sizeof text,
                  "%s recorded  %6llu frames  %4llu synthesised  battery %3u%%  %s",
                  Seconds(recorder_.AcceptedFrames(), layout_.samplingRate).c_str(),
                  static_cast<unsigned long long>(recorder_.AcceptedFrames()),
                  static_cast<unsigned long long>(recorder_.SynthesisedFrames()), battery_,
                  connected_ ? "connected" : "disconnected");
    status_.Update(text);
}

}  // namespace QeltTool
