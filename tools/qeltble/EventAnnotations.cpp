// Synthesised spans, counter jumps and link events as annotations.
#include "EventAnnotations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace QeltTool {

namespace {

// Float counters count exactly up to 2^24; beyond, steps of one are lost.
constexpr double kExactCounterLimit = 16777216.0;

}  // namespace

// A new gap joins the open span only if it starts less than rate_ frames after the span's first
// frame: at 250 Hz, with a span opened at frame 1000, a gap starting at 1200 joins it, while one
// at 1250 closes it and opens another. A gap that is still running is never split.
void EventAnnotations::Frame(uint64_t index, bool synthesised, std::optional<double> counter) {
    if (synthesised) {
        if (span_ && !inGap_ && index >= span_->first + rate_) {
            CloseSpan();
        }
        if (!span_) {
            span_ = SynthesisedSpan{index, index, 0, 0};
        }
        if (!inGap_) {
            ++span_->gaps;
            inGap_ = true;
        }
        span_->end = index + 1;
        ++span_->frames;
    } else {
        inGap_ = false;
        // A received frame closes the span once a second has passed since its first frame, so a
        // span ends even when no further gap comes.
        if (span_ && index >= span_->first + rate_) {
            CloseSpan();
        }
    }
    // Jumps are grouped the same way: those within rate_ frames of the first jump share one
    // annotation.
    if (jumps_ && index >= jumps_->first + rate_) {
        CloseJumps();
    }
    if (counter) {
        CheckCounter(index, *counter);
    }
}

void EventAnnotations::CheckCounter(uint64_t index, double counter) {
    const std::optional<double> previous = previousCounter_;
    // Stored before the checks, so a comparison that is skipped still gives the next frame a
    // baseline.
    previousCounter_ = counter;
    if (!previous || std::fabs(*previous) >= kExactCounterLimit ||
        std::fabs(counter) >= kExactCounterLimit) {
        return;
    }
    const double step = counter - *previous;
    // A step of exactly one is the normal case and records nothing.
    if (step == 1.0) {
        return;
    }
    if (jumps_) {
        ++jumps_->count;
    } else {
        // firstStep keeps the step minus one, the number of samples missing: 100 then 117 gives
        // +16, and a repeated value gives -1.
        jumps_ = CounterJumps{index, 1, step - 1.0};
    }
}

void EventAnnotations::CloseJumps() {
    if (!jumps_) {
        return;
    }
    char text[64];
    if (jumps_->count == 1) {
        std::snprintf(text, sizeof text, "Sample counter jumps by %+.0f", jumps_->firstStep);
    } else {
        std::snprintf(text, sizeof text, "Counter jumps: %llu, first by %+.0f",
                      static_cast<unsigned long long>(jumps_->count), jumps_->firstStep);
    }
    done_.push_back(Annotation{jumps_->first, std::nullopt, text});
    jumps_.reset();
}

void EventAnnotations::Disconnected(uint64_t index) {
    CloseSpan();
    CloseJumps();
    inGap_ = false;
    // The next stream starts its counter afresh.
    previousCounter_.reset();
    done_.push_back(Annotation{index, std::nullopt, "Disconnected"});
}

void EventAnnotations::Reconnected(uint64_t index, double secondsWithoutData) {
    char text[64];
    std::snprintf(text, sizeof text, "Reconnected, no data for %.1f s", secondsWithoutData);
    done_.push_back(Annotation{index, std::nullopt, text});
}

void EventAnnotations::Finish(uint64_t end) {
    CloseSpan();
    CloseJumps();
    inGap_ = false;
    for (Annotation& annotation : done_) {
        // Onsets past the end move to the end, and durations are cut so that no annotation reaches
        // beyond frame `end`.
        if (annotation.onsetFrame > end) {
            annotation.onsetFrame = end;
        }
        if (annotation.durationFrames && annotation.onsetFrame + *annotation.durationFrames > end) {
            *annotation.durationFrames = end - annotation.onsetFrame;
        }
    }
    // stable_sort keeps events with the same onset in the order they were recorded, such as
    // Disconnected before Reconnected at one frame.
    std::stable_sort(done_.begin(), done_.end(), [](const Annotation& a, const Annotation& b) {
        return a.onsetFrame < b.onsetFrame;
    });
}

std::vector<Annotation> EventAnnotations::Take() {
    std::vector<Annotation> taken;
    // The swap leaves done_ empty, so each annotation is taken only once.
    taken.swap(done_);
    return taken;
}

void EventAnnotations::CloseSpan() {
    if (!span_) {
        return;
    }
    char text[64];
    if (span_->gaps == 1) {
        std::snprintf(text, sizeof text, "Synthesised %llu frame%s",
                      static_cast<unsigned long long>(span_->frames),
                      span_->frames == 1 ? "" : "s");
    } else {
        std::snprintf(text, sizeof text, "Synthesised %llu frames in %llu gaps",
                      static_cast<unsigned long long>(span_->frames),
                      static_cast<unsigned long long>(span_->gaps));
    }
    // The duration runs from the first synthesised frame to one past the last and includes
    // received frames between gaps: gaps at 1000–1007 and 1100–1107 give 16 frames, 2 gaps and a
    // duration of 108.
    done_.push_back(Annotation{span_->first, span_->end - span_->first, text});
    span_.reset();
}

}  // namespace QeltTool
