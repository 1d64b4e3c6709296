// Turns the delivered frames of one amplifier into the data records and
// annotations of a recording file. Frames fill one-second data records, each
// written as soon as it is full; synthesised frames, counter jumps and link
// events become annotations (EventAnnotations). A recording ends on a whole
// second: frames of a last, unfinished second are left out and counted, and
// so are they in the annotations: what happened to the frames of a record is
// passed on only once the record is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "EdfWriter.h"
#include "EventAnnotations.h"
#include "FrameQueue.h"
#include "RecordingLayout.h"

namespace QeltTool {

struct RecordingSummary {
    uint64_t frames = 0;       // frames in the file
    uint64_t seconds = 0;      // data records in the file
    uint64_t synthesised = 0;  // of `frames`, synthesised by the library
    uint64_t leftOut = 0;      // frames of an unfinished last second
    uint64_t clipped = 0;      // samples outside their signal's range
    uint64_t disconnections = 0;
    uint64_t reconnections = 0;
    uint64_t annotations = 0;
    uint64_t unstoredAnnotations = 0;
};

class Recorder {
public:
    // Records at most `frameLimit` frames when it is given.
    Recorder(EdfWriter& writer, const RecordingLayout& layout, std::optional<uint64_t> frameLimit);

    // The wall-clock time of the first frame.
    void Start(std::chrono::system_clock::time_point start);
    // Frames and events in the order the queue collected them.
    void Add(const QueuedBatch& batch);
    // Records nothing from frame `position` on.
    void StopAt(uint64_t position);

    bool Complete() const { return limit_ && accepted_ >= *limit_; }
    uint64_t AcceptedFrames() const { return accepted_; }
    uint64_t SynthesisedFrames() const { return synthesised_; }
    // Data records written so far.
    uint64_t Seconds() const { return writer_.Records(); }

    // Annotates, closes and checks the file. A Failure when not even one
    // second was recorded, or when the file does not come out whole.
    RecordingSummary Finish();

private:
    // A frame or link event of the record being filled.
    struct Happening {
        enum class Kind { Frame, Disconnected, Reconnected } kind;
        uint64_t index = 0;
        bool synthesised = false;
        std::optional<double> counter;
        double secondsAway = 0.0;
    };

    void Frame(uint64_t position, const float* values);
    void Event(const ConnectionEvent& event);
    // Passes the happenings of the written records on to the annotations;
    // with `eventsOnly`, only the link events.
    void Replay(bool eventsOnly);

    EdfWriter& writer_;
    const RecordingLayout& layout_;
    std::optional<uint64_t> limit_;
    EventAnnotations annotations_;
    std::vector<Happening> happenings_;
    std::vector<int> record_;
    std::size_t filled_ = 0;
    uint64_t accepted_ = 0;
    uint64_t synthesised_ = 0;
    uint64_t synthesisedInRecords_ = 0;
    uint64_t synthesisedInRecord_ = 0;
    uint64_t clipped_ = 0;
    uint64_t disconnections_ = 0;
    uint64_t reconnections_ = 0;
    std::optional<ConnectionEvent> lastDisconnection_;
};

}  // namespace QeltTool
