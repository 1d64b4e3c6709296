// Turns what happened during a recording into annotations on the file's time
// axis, which counts frames:
//  - frames the library synthesised to fill a gap ("Synthesised 8 frames",
//    with the time they cover); gaps less than a second apart share one
//    annotation ("Synthesised 24 frames in 3 gaps"), so that a lossy link
//    cannot produce more annotations than the file has room for;
//  - a sample counter that does not count on by one between frames (a gap
//    too large to fill, repeated or reordered samples); jumps less than a
//    second apart share an annotation too ("Counter jumps: 5, first by -16");
//  - the link lost ("Disconnected") and restored ("Reconnected, no data for
//    2.3 s"). The axis does not advance while the amplifier is away, so both
//    stand where the data resumes, and the second tells how long it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QeltTool {

struct Annotation {
    uint64_t onsetFrame = 0;
    std::optional<uint64_t> durationFrames;
    std::string text;  // at most 40 characters

    bool operator==(const Annotation&) const = default;
};

class EventAnnotations {
public:
    explicit EventAnnotations(unsigned samplingRate) : rate_(samplingRate) {}

    // Frame `index` of the file: synthesised or received, with its sample
    // counter when the amplifier has one.
    void Frame(uint64_t index, bool synthesised, std::optional<double> counter);
    void Disconnected(uint64_t index);
    void Reconnected(uint64_t index, double secondsWithoutData);
    // The file ends before frame `end`: closes what is still open, moves
    // anything that starts later to the end and sorts by onset.
    void Finish(uint64_t end);

    // The annotations completed so far, in the order of their events.
    std::vector<Annotation> Take();

private:
    struct SynthesisedSpan {
        uint64_t first = 0;
        uint64_t end = 0;  // one past the last synthesised frame
        uint64_t frames = 0;
        uint64_t gaps = 0;
    };

    struct CounterJumps {
        uint64_t first = 0;
        uint64_t count = 0;
        double firstStep = 0.0;
    };

    void CloseSpan();
    void CloseJumps();
    void CheckCounter(uint64_t index, double counter);

    unsigned rate_;
    std::optional<SynthesisedSpan> span_;
    bool inGap_ = false;
    std::optional<double> previousCounter_;
    std::optional<CounterJumps> jumps_;
    std::vector<Annotation> done_;
};

}  // namespace QeltTool
