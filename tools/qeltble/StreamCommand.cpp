// qeltble stream: streams an amplifier and shows, once a second, how many
// frames arrived, how many the library synthesised to fill gaps, the battery
// level and the connection state; a summary at the end.
#include <qeltble.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "Device.h"
#include "Failure.h"
#include "Library.h"
#include "StatusLine.h"
#include "StopSignal.h"

namespace QeltTool {

namespace {

// Written by the library's threads, read by the main thread.
struct Counters {
    // Counts only frames of at least two values.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> synthesised{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<unsigned> battery{0};
    std::atomic<bool> connected{true};
    std::atomic<unsigned> disconnections{0};
    std::atomic<unsigned> reconnections{0};
};

// The callbacks receive only the handle and the samples, so the counters they update are global.
Counters g_counters;

void CountFrame(const float* values, uint32_t width) {
    // Without two values a frame has no battery or validity column; it is then ignored and not
    // counted.
    if (width < 2) {
        return;
    }
    g_counters.frames.fetch_add(1);
    // The last value is the frame's validity, and 0 marks a frame the library synthesised.
    if (values[width - 1] == 0.0f) {
        g_counters.synthesised.fetch_add(1);
    }
    // The level is truncated towards zero: 87.9 becomes 87.
    g_counters.battery.store(static_cast<unsigned>(values[width - 2]));
}

void OnFrame(QELTBLE_HANDLE, const float* values, uint32_t width) {
    // Calls are counted apart from frames, so the summary shows how many frames each callback
    // carried.
    g_counters.callbacks.fetch_add(1);
    CountFrame(values, width);
}

void OnBatch(QELTBLE_HANDLE, const float* values, uint32_t frames, uint32_t width) {
    g_counters.callbacks.fetch_add(1);
    for (uint32_t i = 0; i < frames; ++i) {
        // The frames lie one after another, frame i starting at value i × width; the product is
        // computed in size_t.
        CountFrame(values + std::size_t{i} * width, width);
    }
}

void OnConnectionState(QELTBLE_HANDLE, uint32_t state) {
    // Any state other than QELTBLE_STATE_CONNECTED counts as a disconnection.
    const bool connected = state == QELTBLE_STATE_CONNECTED;
    g_counters.connected.store(connected);
    (connected ? g_counters.reconnections : g_counters.disconnections).fetch_add(1);
}

// `frames` and `synthesised` are the counts for the past second; battery and connection state are
// read live.
std::string StatusText(uint64_t second, uint64_t frames, uint64_t synthesised) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%4llu s  %6llu frames/s  %4llu synthesised  battery %3u%%  %s",
                  static_cast<unsigned long long>(second), static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(synthesised), g_counters.battery.load(),
                  g_counters.connected.load() ? "connected" : "disconnected");
    return text;
}

// Prints a line for each change of the connection since the last call.
void ReportConnection(StatusLine& status, unsigned& losses, unsigned& recoveries) {
    // losses and recoveries hold how many events were already shown. All pending losses are
    // printed before all pending recoveries, so within one 100 ms poll the printed order can
    // differ from the real one.
    for (; losses < g_counters.disconnections.load(); ++losses) {
        status.Message("connection lost, reconnecting ...");
    }
    for (; recoveries < g_counters.reconnections.load(); ++recoveries) {
        status.Message("connection restored, streaming again");
    }
}

int Run(const Arguments& arguments) {
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    arguments.AllowAtMost(1);
    // Without --seconds, the stream runs until Ctrl-C.
    const auto seconds = arguments.Number("seconds", 1, 86400 * 365);
    const auto framesPerCallback = arguments.Number("frames-per-callback", 1, 64);
    RequireSerialNumber(serial);

    LibrarySession session;
    Device device(serial);
    const QELTBLE_DEVICE_INFORMATION info = device.Information();
    const std::string duration =
        seconds ? " for " + std::to_string(*seconds) + " s" : std::string(", Ctrl-C stops");
    std::printf("Streaming %s: %u values per frame at %u Hz%s\n", serial.c_str(),
                info.numberOfAcquiredChannels, info.samplingRate, duration.c_str());
    // The connection callback is registered before the data callback that starts the stream.
    Check(QELTBLE_RegisterConnectionStateCallback(device.Handle(), OnConnectionState),
          "watching the connection");
    // With --frames-per-callback the batched callback is used; otherwise there is one call per
    // frame.
    if (framesPerCallback) {
        Check(QELTBLE_SetFramesPerCallback(device.Handle(),
                                           static_cast<uint32_t>(*framesPerCallback)),
              "setting the frames per callback");
        Check(QELTBLE_RegisterDataAvailableBatchedCallback(device.Handle(), OnBatch),
              "starting the stream");
    } else {
        Check(QELTBLE_RegisterDataAvailableCallback(device.Handle(), OnFrame),
              "starting the stream");
    }
    // Until here, Ctrl-C ends the process at once. From here on it ends this loop, and the stream
    // is then stopped and summarised.
    StopSignal::Arm();
    const auto started = std::chrono::steady_clock::now();
    StatusLine status;
    uint64_t lastFrames = 0;
    uint64_t lastSynthesised = 0;
    unsigned losses = 0;
    unsigned recoveries = 0;
    uint64_t second = 0;
    while (!seconds || second < *seconds) {
        // Deadlines are counted from `started`, so a late update does not shift the next one:
        // second 2 is still due at started + 3 s.
        const auto due = started + std::chrono::seconds(second + 1);
        while (std::chrono::steady_clock::now() < due && !StopSignal::Requested()) {
            // Polling every 100 ms means losses and recoveries are shown within about 100 ms.
            StopSignal::WaitFor(std::chrono::milliseconds(100));
            ReportConnection(status, losses, recoveries);
        }
        if (StopSignal::Requested()) {
            // A stop shows no line for the partial second; the summary still counts its frames.
            break;
        }
        ++second;
        // Per-second figures are the difference from the totals at the previous update.
        const uint64_t frames = g_counters.frames.load();
        const uint64_t synthesised = g_counters.synthesised.load();
        status.Update(StatusText(second, frames - lastFrames, synthesised - lastSynthesised));
        lastFrames = frames;
        lastSynthesised = synthesised;
    }
    // Registering a null callback of the same kind as before stops the stream.
    Check(framesPerCallback ? QELTBLE_RegisterDataAvailableBatchedCallback(device.Handle(), nullptr)
                            : QELTBLE_RegisterDataAvailableCallback(device.Handle(), nullptr),
          "stopping the stream");
    // The elapsed time runs to after the stream stopped, so it includes any partial last second.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Catches events since the last poll, so that losses and recoveries equal the atomic counts in
    // the summary.
    ReportConnection(status, losses, recoveries);
    status.Finish();
    const uint64_t frames = g_counters.frames.load();
    // The rate is 0 when no time has elapsed, which avoids a division by zero.
    std::printf(
        "Streamed %.1f s: %llu frames (%.1f per second), %llu synthesised, %llu callbacks\n",
        elapsed, static_cast<unsigned long long>(frames), elapsed > 0 ? frames / elapsed : 0.0,
        static_cast<unsigned long long>(g_counters.synthesised.load()),
        static_cast<unsigned long long>(g_counters.callbacks.load()));
    std::printf("Link: %u disconnection%s, %u reconnection%s; battery %u%%\n", losses,
                losses == 1 ? "" : "s", recoveries, recoveries == 1 ? "" : "s",
                g_counters.battery.load());
    return 0;
}

}  // namespace

const Command& StreamCommand() {
    static const Command command{
        "stream",
        "stream an amplifier and show live figures",
        "Usage: qeltble stream SERIAL [--seconds N] [--frames-per-callback N]\n"
        "\n"
        "Opens the amplifier with serial number SERIAL and streams its samples for\n"
        "N seconds, or until Ctrl-C. Once a second a status line shows the frames\n"
        "received in that second, the frames the library synthesised to fill gaps,\n"
        "the battery level and the connection state; losses and recoveries of the\n"
        "link are reported as they happen (the library reconnects on its own). A\n"
        "summary follows at the end.\n"
        "\n"
        "  --seconds N              stream for N seconds\n"
        "  --frames-per-callback N  take the frames in batches of N (1 to 64) instead\n"
        "                           of one call per frame\n",
        {{"seconds", true}, {"frames-per-callback", true}},
        Run};
    return command;
}

}  // namespace QeltTool
