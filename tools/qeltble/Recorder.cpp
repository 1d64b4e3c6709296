// Frames into one-second records, events into annotations.
#include "Recorder.h"

#include <algorithm>

#include "Failure.h"

namespace QeltTool {

// record_ holds one second of every signal, signal by signal: sample k of signal s sits at s *
// rate + k.
Recorder::Recorder(EdfWriter& writer, const RecordingLayout& layout,
                   std::optional<uint64_t> frameLimit)
    : writer_(writer),
      layout_(layout),
      limit_(frameLimit),
      annotations_(layout.samplingRate),
      record_(layout.signals.size() * layout.samplingRate) {}

void Recorder::Start(std::chrono::system_clock::time_point start) {
    writer_.SetStart(start);
}

// Can only lower the limit. With a limit of 2500, StopAt(1000) gives 1000, while StopAt(3000)
// leaves it at 2500.
void Recorder::StopAt(uint64_t position) {
    limit_ = limit_ ? std::min(*limit_, position) : position;
}

// An event is applied before the first frame at or past its position, so an event at position p
// comes before frame p. Events after the batch's last frame are applied at the end. Trailing
// values that do not make a whole frame are ignored.
void Recorder::Add(const QueuedBatch& batch) {
    const std::size_t width = layout_.frameWidth;
    const uint64_t frames = batch.values.size() / width;
    std::size_t nextEvent = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t position = batch.firstPosition + i;
        while (nextEvent < batch.events.size() && batch.events[nextEvent].position <= position) {
            Event(batch.events[nextEvent++]);
        }
        Frame(position, batch.values.data() + i * width);
    }
    while (nextEvent < batch.events.size()) {
        Event(batch.events[nextEvent++]);
    }
}

void Recorder::Frame(uint64_t position, const float* values) {
    // accepted_ is the position expected next. Frames past the limit, repeated frames and frames
    // after a gap are dropped.
    if (Complete() || position != accepted_) {
        return;
    }
    // A validity value of exactly 0 marks a frame as synthesised.
    const bool synthesised = values[layout_.validityColumn] == 0.0f;
    std::optional<double> counter;
    if (layout_.counterColumn) {
        counter = values[*layout_.counterColumn];
    }
    happenings_.push_back({Happening::Kind::Frame, position, synthesised, counter, 0.0});
    const std::size_t rate = layout_.samplingRate;
    for (std::size_t s = 0; s < layout_.signals.size(); ++s) {
        const RecordedSignal& signal = layout_.signals[s];
        // clipped_ is passed along so the scale can count the samples it clips.
        record_[s * rate + filled_] = signal.scale.Digital(values[signal.column], clipped_);
    }
    ++accepted_;
    if (synthesised) {
        ++synthesised_;
        ++synthesisedInRecord_;
    }
    // A full record is written first, and only then are its happenings replayed. The annotations
    // and synthesisedInRecords_ therefore cover only frames that are in the file.
    if (++filled_ == rate) {
        writer_.WriteRecord(record_);
        Replay(false);
        filled_ = 0;
        synthesisedInRecords_ += synthesisedInRecord_;
        synthesisedInRecord_ = 0;
    }
}

void Recorder::Event(const ConnectionEvent& event) {
    // An event right after the last recorded frame still belongs to the
    // recording (it may be why the recording ends there).
    if (limit_ && event.position > *limit_) {
        return;
    }
    if (!event.connected) {
        ++disconnections_;
        lastDisconnection_ = event;
        // The disconnection is placed at accepted_, the first frame not yet received, instead of
        // at the event's own position. Its wall-clock time is kept for the reconnection.
        lastDisconnection_->position = accepted_;
        happenings_.push_back({Happening::Kind::Disconnected, accepted_, false, std::nullopt, 0.0});
        return;
    }
    ++reconnections_;
    // The data of the new connection follows on from where the old one
    // stopped; the annotation stands there and tells how long it took.
    const uint64_t resumed = lastDisconnection_ ? lastDisconnection_->position : accepted_;
    const double away =
        lastDisconnection_
            ? std::chrono::duration<double>(event.when - lastDisconnection_->when).count()
            : 0.0;
    happenings_.push_back({Happening::Kind::Reconnected, resumed, false, std::nullopt, away});
    lastDisconnection_.reset();
}

// Clearing the list afterwards makes each happening reach the annotations exactly once.
void Recorder::Replay(bool eventsOnly) {
    for (const Happening& happening : happenings_) {
        switch (happening.kind) {
            case Happening::Kind::Frame:
                if (!eventsOnly) {
                    annotations_.Frame(happening.index, happening.synthesised, happening.counter);
                }
                break;
            case Happening::Kind::Disconnected:
                annotations_.Disconnected(happening.index);
                break;
            case Happening::Kind::Reconnected:
                annotations_.Reconnected(happening.index, happening.secondsAway);
                break;
        }
    }
    happenings_.clear();
}

RecordingSummary Recorder::Finish() {
    RecordingSummary summary;
    summary.seconds = writer_.Records();
    summary.frames = summary.seconds * layout_.samplingRate;
    // For example, 2600 accepted frames at 250 Hz with 10 records give frames 2500 and leftOut
    // 100.
    summary.leftOut = accepted_ - summary.frames;
    summary.synthesised = synthesisedInRecords_;
    summary.clipped = clipped_;
    summary.disconnections = disconnections_;
    summary.reconnections = reconnections_;
    // The counts are filled in first, but with no whole record the summary is discarded and
    // nothing is annotated or closed.
    if (summary.seconds == 0) {
        throw Failure("not one whole second was recorded (" + std::to_string(accepted_) +
                      " frames)");
    }
    // Frames of the unfinished last second are dropped here, while its link events are still
    // annotated.
    Replay(true);
    annotations_.Finish(summary.frames);
    for (const Annotation& annotation : annotations_.Take()) {
        writer_.Annotate(annotation);
        ++summary.annotations;
    }
    // Close returns the number of annotations that found no room, which the summary reports.
    summary.unstoredAnnotations = writer_.Close();
    return summary;
}

}  // namespace QeltTool
