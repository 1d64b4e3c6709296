// The main thread's part of a recording: every 200 ms it takes what the
// library's callbacks queued and hands it to the Recorder, shows a status
// line once a second and a message for each loss and recovery of the link,
// and stops at the end of the requested time, on Ctrl-C, or when the
// amplifier comes back from a reconnection with another configuration.
//
// Frames after a loss of the link belong to the new connection, whose
// configuration is only known once its recovery is reported; they are held
// back until then, so that frames of another configuration never reach the
// file.
#pragma once

#include <qeltble.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Device.h"
#include "FrameQueue.h"
#include "Recorder.h"
#include "RecordingLayout.h"
#include "StatusLine.h"

namespace QeltTool {

class RecordingLoop {
public:
    RecordingLoop(FrameQueue& queue, const Device& device, const RecordingLayout& layout,
                  Recorder& recorder);

    // Runs until the recording is complete, Ctrl-C, or the amplifier came
    // back different; returns the reason for the last.
    std::optional<std::string> Run();
    // Hands over what is queued. With `final` (the stream has stopped),
    // nothing is held back any more.
    void Drain(bool final);
    // Shows the final status and leaves the status line.
    void Finish();
    uint64_t Rejected() const { return rejected_; }

private:
    void Report(const ConnectionEvent& event);
    void CheckConfiguration(uint64_t resumedAt);
    void ShowStatus();

    FrameQueue& queue_;
    const Device& device_;
    const RecordingLayout& layout_;
    Recorder& recorder_;
    QELTBLE_DEVICE_INFORMATION info_;
    std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels_;
    StatusLine status_;
    QueuedBatch held_;  // taken from the queue, not yet recorded
    unsigned battery_ = 0;
    bool connected_ = true;
    std::chrono::steady_clock::time_point lostAt_{};
    uint64_t rejected_ = 0;
    std::optional<std::string> changed_;
};

}  // namespace QeltTool
