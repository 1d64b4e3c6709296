// qeltble record: records an amplifier to a BDF+ (24-bit) or EDF+ (16-bit)
// file. The library's callbacks only queue the frames and connection events;
// the main thread (RecordingLoop) turns them into one-second data records,
// and on Ctrl-C, at the end of the requested time or on an error the file is
// finished, checked and given its name.
#include <qeltble.h>

#include <cctype>
#include <chrono>
#include <cstdio>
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
#include "RecordingLoop.h"
#include "StopSignal.h"

namespace QeltTool {

namespace {

// The queue outlives the device, so no late callback can reach a queue that
// is gone.
FrameQueue g_queue;

// Each call carries one frame of `width` values. The frame is only queued here, and the main
// thread's loop does the recording work.
void OnFrame(QELTBLE_HANDLE, const float* values, uint32_t width) {
    g_queue.PushFrames(values, 1, width);
}

// Any state other than QELTBLE_STATE_CONNECTED is queued as a disconnection.
void OnConnectionState(QELTBLE_HANDLE, uint32_t state) {
    g_queue.PushEvent(state == QELTBLE_STATE_CONNECTED);
}

// Each character goes through unsigned char so that std::tolower never receives a negative value
// for a byte above 127.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// BDF+ unless --edf; a file name ending in .edf or .bdf must agree, since
// readers go by the name.
SampleFormat ChooseFormat(const std::string& path, bool edf) {
    // The extension is taken from the last dot in the whole path and compared in lower case, so
    // "run.BDF" counts as ".bdf". Any other extension, or none, accepts either format.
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

// A model "A B" becomes the equipment "A_B". The details read "SN <serial> FW <firmware> HW
// <hardware>".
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

// For example, 125 frames at 250 Hz gives "0.50 s". The rate cannot be 0 here because
// DescribeRecording rejected it.
std::string Seconds(uint64_t frames, unsigned rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
    return text;
}

// Counts go to stdout. Clipped samples, unstored annotations and rejected frames are warnings on
// stderr, printed only when their count is non-zero.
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

// The arguments are checked and the partial file is created before the library is touched. A bad
// option or an unwritable path therefore fails before any amplifier is opened.
int Run(const Arguments& arguments) {
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    arguments.AllowAtMost(1);
    const auto out = arguments.Value("out");
    if (!out) {
        throw UsageError("missing --out FILE");
    }
    // Optional, from 1 second up to 365 days. Without it the recording runs until Ctrl-C or a
    // stop.
    const auto seconds = arguments.Number("seconds", 1, 86400 * 365);
    const SampleFormat format = ChooseFormat(*out, arguments.Flag("edf"));
    RequireSerialNumber(serial);
    // From here on, any exception leaves through the OutputFile destructor, which removes the
    // partial file unless it was committed or kept.
    OutputFile output(*out);

    LibrarySession session;
    // The session is declared before the device, so the device is closed before the library shuts
    // down.
    Device device(serial);
    const QELTBLE_DEVICE_INFORMATION info = device.Information();
    const auto channels = device.Channels();
    const RecordingLayout layout = DescribeRecording(info, channels, format);
    // The expected width is set before the data callback is registered, so even the first frame is
    // checked against it.
    g_queue.Expect(static_cast<uint32_t>(layout.frameWidth));
    EdfWriter writer(output.PartialPath(), format, layout, IdentityOf(info));
    std::optional<uint64_t> frameLimit;
    if (seconds) {
        // For example, --seconds 10 at 250 Hz gives a limit of 2500 frames.
        frameLimit = *seconds * layout.samplingRate;
    }
    Recorder recorder(writer, layout, frameLimit);

    // The connection callback is registered before the stream starts, so no link event around the
    // first frames is missed.
    Check(QELTBLE_RegisterConnectionStateCallback(device.Handle(), OnConnectionState),
          "watching the connection");
    // The start time is taken before the data callback is registered, so it is no later than the
    // first frame.
    recorder.Start(std::chrono::system_clock::now());
    Check(QELTBLE_RegisterDataAvailableCallback(device.Handle(), OnFrame), "starting the stream");
    // Until this call, Ctrl-C ends the program at once and the empty partial file goes with it.
    // From here on it ends the recording, as the usage text describes.
    StopSignal::Arm();
    const std::string duration =
        seconds ? "for " + std::to_string(*seconds) + " s" : std::string("until Ctrl-C");
    std::printf("Recording %s to %s (%s, %zu signals at %u Hz) %s\n", serial.c_str(), out->c_str(),
                format == SampleFormat::Bdf ? "BDF+" : "EDF+", layout.signals.size(),
                layout.samplingRate, duration.c_str());

    RecordingLoop loop(g_queue, device, layout, recorder);
    std::optional<std::string> stopReason;
    try {
        // A returned reason does not stop the file from being finished and committed. It makes the
        // command fail afterwards.
        stopReason = loop.Run();
        // No frame arrives once the callback is unregistered; the last ones
        // are still in the queue.
        if (QELTBLE_RegisterDataAvailableCallback(device.Handle(), nullptr) != QELTBLE_SUCCESS) {
            std::fprintf(stderr, "qeltble: warning: stopping the stream failed: %s\n",
                         QELTBLE_GetLastErrorText());
        }
        // Moves the frames still in the queue into the recorder before the recording is finished.
        loop.Drain(true);
        loop.Finish();
    } catch (const std::exception& error) {
        // Writing failed: finish what can be finished and leave the partial
        // file with what was recorded, under its partial name (none when not
        // a second was written).
        loop.Finish();
        // With no whole second written there is nothing worth keeping. The original error is
        // rethrown, and the OutputFile destructor removes the partial file.
        if (recorder.Seconds() == 0) {
            throw;
        }
        // An error while finishing is dropped so that the first error is the one reported. The
        // partial file is kept either way.
        try {
            recorder.Finish();
        } catch (const std::exception&) {
        }
        output.Keep();
        throw Failure(std::string(error.what()) + "; what was recorded is in " +
                      output.PartialPath());
    }
    // Finish throws when not a whole second was recorded. The rename happens only after Finish has
    // closed and checked the file.
    const RecordingSummary summary = recorder.Finish();
    output.Commit();
    PrintSummary(summary, layout, *out, loop.Rejected());
    // The file already holds its whole seconds under the user's name. The command still fails and
    // says how many seconds the file has.
    if (stopReason) {
        throw Failure("recording stopped: " + *stopReason + "; " + *out + " holds the first " +
                      std::to_string(summary.seconds) + " s");
    }
    return 0;
}

}  // namespace

const Command& RecordCommand() {
    // The option list names out, seconds and edf. The boolean is true for the two that Run reads
    // with Value and Number, and false for the one it reads with Flag.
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
