// qeltble record: records an amplifier to a BDF+ (24-bit) or EDF+ (16-bit)
// file. The library's callbacks only queue the frames and connection events;
// the main thread turns them into one-second data records every 200 ms,
// shows a status line once a second, and on Ctrl-C, at the end of the
// requested time or on an error finishes the file, checks it and gives it its
// name.
#include <qeltble.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Commands.h"
#include "Device.h"
#include "EdfWriter.h"
#include "Failure.h"
#include "FrameQueue.h"
#include "Library.h"
#include "OutputFile.h"
#include "Recorder.h"
#include "RecordingLayout.h"
#include "StatusLine.h"
#include "StopSignal.h"

namespace QeltTool {

namespace {

constexpr auto kDrainInterval = std::chrono::milliseconds(200);

// The queue outlives the device, so no late callback can reach a queue that
// is gone.
FrameQueue g_queue;

void OnFrame(QELTBLE_HANDLE, const float* values, uint32_t width) {
    g_queue.PushFrames(values, 1, width);
}

void OnConnectionState(QELTBLE_HANDLE, uint32_t state) {
    g_queue.PushEvent(state == QELTBLE_STATE_CONNECTED);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// BDF+ unless --edf; a file name ending in .edf or .bdf must agree, since
// readers go by the name.
SampleFormat ChooseFormat(const std::string& path, bool edf) {
    const std::size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : Lower(path.substr(dot));
    if (extension == ".edf" && !edf) {
        throw UsageError("'" + path + "' names an EDF file; add --edf, or name it .bdf for BDF+");
    }
    if (extension == ".bdf" && edf) {
        throw UsageError("'" + path + "' names a BDF file, but --edf asks for EDF+");
    }
    return edf ? SampleFormat::Edf : SampleFormat::Bdf;
}

RecordingIdentity IdentityOf(const QELTBLE_DEVICE_INFORMATION& info) {
    RecordingIdentity identity;
    // The header's subfields are separated by spaces and hold none.
    identity.equipment = info.modelNumber;
    for (char& c : identity.equipment) {
        if (c == ' ') {
            c = '_';
        }
    }
    identity.details = std::string("SN ") + info.serialNumber + " FW " + info.firmwareRevision +
                       " HW " + info.hardwareRevision;
    return identity;
}

// Whether the amplifier came back from a reconnection with the sampling rate,
// frame and channels the recording was started with.
bool SameConfiguration(const Device& device, const QELTBLE_DEVICE_INFORMATION& before,
                       const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& channelsBefore) {
    const QELTBLE_DEVICE_INFORMATION now = device.Information();
    const auto channels = device.Channels();
    if (now.samplingRate != before.samplingRate ||
        now.numberOfAcquiredChannels != before.numberOfAcquiredChannels ||
        std::memcmp(now.channelTypes, before.channelTypes, sizeof now.channelTypes) != 0 ||
        channels.size() != channelsBefore.size()) {
        return false;
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].channelId != channelsBefore[i].channelId ||
            channels[i].channelType != channelsBefore[i].channelType ||
            channels[i].scale != channelsBefore[i].scale) {
            return false;
        }
    }
    return true;
}

std::string Seconds(uint64_t frames, unsigned rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
    return text;
}

// The main thread's part of a recording: draining the queue into the
// recorder, status and connection messages, and the reasons to stop.
class RecordingLoop {
public:
    RecordingLoop(const Device& device, const RecordingLayout& layout, Recorder& recorder,
                  const QELTBLE_DEVICE_INFORMATION& info,
                  std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels)
        : device_(device),
          layout_(layout),
          recorder_(recorder),
          info_(info),
          channels_(std::move(channels)) {}

    // Runs until the recording is complete, Ctrl-C, or the amplifier comes
    // back different; returns the reason for the last, if it happened.
    std::optional<std::string> Run() {
        const auto started = std::chrono::steady_clock::now();
        uint64_t shownSecond = 0;
        while (!recorder_.Complete() && !changed_ && !StopSignal::Requested()) {
            StopSignal::WaitFor(kDrainInterval);
            Drain();
            const auto elapsed = std::chrono::steady_clock::now() - started;
            const auto second = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
            if (second > shownSecond) {
                shownSecond = second;
                ShowStatus();
            }
        }
        return changed_;
    }

    void Drain() {
        QueuedBatch batch = g_queue.Take();
        rejected_ += batch.rejectedFrames;
        const std::size_t width = layout_.frameWidth;
        if (batch.values.size() >= width) {
            battery_ = static_cast<unsigned>(batch.values[batch.values.size() - 2]);
        }
        for (const ConnectionEvent& event : batch.events) {
            Report(event);
        }
        recorder_.Add(batch);
    }

    void Finish() { status_.Finish(); }
    uint64_t Rejected() const { return rejected_; }

private:
    void Report(const ConnectionEvent& event) {
        const unsigned rate = layout_.samplingRate;
        if (!event.connected) {
            connected_ = false;
            lostAt_ = event.when;
            resumePosition_ = event.position;
            status_.Message("connection lost at " + Seconds(event.position, rate) +
                            ", reconnecting ...");
            return;
        }
        connected_ = true;
        char text[96];
        std::snprintf(text, sizeof text, "connection restored after %.1f s",
                      std::chrono::duration<double>(event.when - lostAt_).count());
        status_.Message(text);
        if (!changed_ && !SameConfiguration(device_, info_, channels_)) {
            changed_ = "the amplifier came back with another configuration";
            recorder_.StopAt(resumePosition_);
        }
    }

    void ShowStatus() {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s recorded  %6llu frames  %4llu synthesised  battery %3u%%  %s",
                      Seconds(recorder_.AcceptedFrames(), layout_.samplingRate).c_str(),
                      static_cast<unsigned long long>(recorder_.AcceptedFrames()),
                      static_cast<unsigned long long>(recorder_.SynthesisedFrames()), battery_,
                      connected_ ? "connected" : "disconnected");
        status_.Update(text);
    }

    const Device& device_;
    const RecordingLayout& layout_;
    Recorder& recorder_;
    QELTBLE_DEVICE_INFORMATION info_;
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels_;
    StatusLine status_;
    unsigned battery_ = 0;
    bool connected_ = true;
    std::chrono::steady_clock::time_point lostAt_{};
    uint64_t resumePosition_ = 0;
    uint64_t rejected_ = 0;
    std::optional<std::string> changed_;
};

void PrintSummary(const RecordingSummary& summary, const RecordingLayout& layout,
                  const std::string& path, uint64_t rejected) {
    std::printf("Recorded %llu s (%llu frames, %llu synthesised) to %s\n",
                static_cast<unsigned long long>(summary.seconds),
                static_cast<unsigned long long>(summary.frames),
                static_cast<unsigned long long>(summary.synthesised), path.c_str());
    std::printf("%llu annotation%s, %llu disconnection%s, %llu reconnection%s\n",
                static_cast<unsigned long long>(summary.annotations),
                summary.annotations == 1 ? "" : "s",
                static_cast<unsigned long long>(summary.disconnections),
                summary.disconnections == 1 ? "" : "s",
                static_cast<unsigned long long>(summary.reconnections),
                summary.reconnections == 1 ? "" : "s");
    if (summary.leftOut > 0) {
        std::printf(
            "The last %llu frames (%s) did not fill a whole second and are not in the file\n",
            static_cast<unsigned long long>(summary.leftOut),
            Seconds(summary.leftOut, layout.samplingRate).c_str());
    }
    if (summary.clipped > 0) {
        std::fprintf(
            stderr,
            "qeltble: warning: %llu samples lay outside their signal's range and were clipped\n",
            static_cast<unsigned long long>(summary.clipped));
    }
    if (summary.unstoredAnnotations > 0) {
        std::fprintf(stderr, "qeltble: warning: %llu annotations found no room in the file\n",
                     static_cast<unsigned long long>(summary.unstoredAnnotations));
    }
    if (rejected > 0) {
        std::fprintf(stderr, "qeltble: warning: %llu frames of another width were not recorded\n",
                     static_cast<unsigned long long>(rejected));
    }
}

int Run(const Arguments& arguments) {
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    arguments.AllowAtMost(1);
    const auto out = arguments.Value("out");
    if (!out) {
        throw UsageError("missing --out FILE");
    }
    const auto seconds = arguments.Number("seconds", 1, 86400 * 365);
    const SampleFormat format = ChooseFormat(*out, arguments.Flag("edf"));
    RequireSerialNumber(serial);
    OutputFile output(*out);

    LibrarySession session;
    Device device(serial);
    const QELTBLE_DEVICE_INFORMATION info = device.Information();
    const auto channels = device.Channels();
    const RecordingLayout layout = DescribeRecording(info, channels, format);
    g_queue.Expect(static_cast<uint32_t>(layout.frameWidth));
    EdfWriter writer(output.PartialPath(), format, layout, IdentityOf(info));
    std::optional<uint64_t> frameLimit;
    if (seconds) {
        frameLimit = *seconds * layout.samplingRate;
    }
    Recorder recorder(writer, layout, frameLimit);

    Check(QELTBLE_RegisterConnectionStateCallback(device.Handle(), OnConnectionState),
          "watching the connection");
    recorder.Start(std::chrono::system_clock::now());
    Check(QELTBLE_RegisterDataAvailableCallback(device.Handle(), OnFrame), "starting the stream");
    StopSignal::Arm();
    const std::string duration =
        seconds ? "for " + std::to_string(*seconds) + " s" : std::string("until Ctrl-C");
    std::printf("Recording %s to %s (%s, %zu signals at %u Hz) %s\n", serial.c_str(), out->c_str(),
                format == SampleFormat::Bdf ? "BDF+" : "EDF+", layout.signals.size(),
                layout.samplingRate, duration.c_str());

    RecordingLoop loop(device, layout, recorder, info, channels);
    std::optional<std::string> stopReason;
    try {
        stopReason = loop.Run();
        // No frame arrives once the callback is unregistered; the last ones
        // are still in the queue.
        if (QELTBLE_RegisterDataAvailableCallback(device.Handle(), nullptr) != QELTBLE_SUCCESS) {
            std::fprintf(stderr, "qeltble: warning: stopping the stream failed: %s\n",
                         QELTBLE_GetLastErrorText());
        }
        loop.Drain();
        loop.Finish();
    } catch (const std::exception& error) {
        // Writing failed: finish what can be finished and leave the partial
        // file with what was recorded, under its partial name.
        loop.Finish();
        try {
            recorder.Finish();
        } catch (const std::exception&) {
        }
        output.Keep();
        throw Failure(std::string(error.what()) + "; what was recorded is in " +
                      output.PartialPath());
    }
    const RecordingSummary summary = recorder.Finish();
    output.Commit();
    PrintSummary(summary, layout, *out, loop.Rejected());
    if (stopReason) {
        throw Failure("recording stopped: " + *stopReason + "; " + *out + " holds the first " +
                      std::to_string(summary.seconds) + " s");
    }
    return 0;
}

}  // namespace

const Command& RecordCommand() {
    static const Command command{
        "record",
        "record an amplifier to a BDF+ or EDF+ file",
        "Usage: qeltble record SERIAL --out FILE [--seconds N] [--edf]\n"
        "\n"
        "Opens the amplifier with serial number SERIAL and records its samples to\n"
        "FILE for N seconds, or until Ctrl-C, with a status line once a second.\n"
        "\n"
        "The file is BDF+ (24-bit samples, every bit the amplifier sends), or EDF+\n"
        "(16-bit samples over the same range) with --edf. It holds one signal per\n"
        "channel, named and typed from the channel configuration (EEG 1, EEG 2, ...,\n"
        "Counter 9) with the physical range of its 24-bit samples, and the battery\n"
        "level; all at the amplifier's sampling rate in one-second data records.\n"
        "Annotations mark the frames the library synthesised to fill gaps (when and\n"
        "how many), jumps of the sample counter, and each loss and recovery of the\n"
        "link (the file's time does not advance while the amplifier is away; the\n"
        "annotation says for how long). A counter column is kept modulo 2^24 (BDF)\n"
        "or 2^16 (EDF).\n"
        "\n"
        "Every whole second is on disk within a fraction of a second. The file is\n"
        "written as FILE's name with '.partial-XXXXXX' before the extension and gets\n"
        "its own name only when it is finished and has been read back whole; if the\n"
        "program dies, the partial file holds what was recorded. A last, unfinished\n"
        "second is left out (the summary says how many frames). Ctrl-C ends the\n"
        "recording and finishes the file; a second Ctrl-C ends the program at once.\n"
        "\n"
        "  --out FILE   where to write; an existing file is replaced\n"
        "  --seconds N  record exactly N seconds of samples\n"
        "  --edf        write EDF+ instead of BDF+\n",
        {{"out", true}, {"seconds", true}, {"edf", false}},
        Run};
    return command;
}

}  // namespace QeltTool
