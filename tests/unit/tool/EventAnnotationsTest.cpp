// Synthesised frames, counter jumps and link events become annotations on the
// file's frame axis.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "EventAnnotations.h"

namespace QeltTool {

void PrintTo(const Annotation& a, std::ostream* out) {
    *out << "{" << a.onsetFrame << ", ";
    if (a.durationFrames) {
        *out << *a.durationFrames;
    } else {
        *out << "-";
    }
    *out << ", \"" << a.text << "\"}";
}

}  // namespace QeltTool

using namespace QeltTool;

namespace {

constexpr unsigned kRate = 256;

// Frames 0 .. end-1, those in `synthesised` marked so, without a counter.
std::vector<Annotation> FramesWithGaps(const std::set<uint64_t>& synthesised, uint64_t end) {
    EventAnnotations annotations(kRate);
    for (uint64_t i = 0; i < end; ++i) {
        annotations.Frame(i, synthesised.count(i) != 0, std::nullopt);
    }
    annotations.Finish(end);
    return annotations.Take();
}

std::set<uint64_t> Range(uint64_t first, uint64_t end, std::set<uint64_t> more = {}) {
    for (uint64_t i = first; i < end; ++i) {
        more.insert(i);
    }
    return more;
}

TEST(EventAnnotationsTest, SynthesisedFramesAreAnnotatedWithWhenAndHowMany) {
    struct Case {
        std::set<uint64_t> synthesised;
        std::vector<Annotation> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {Range(10, 18), {{10, 8, "Synthesised 8 frames"}}},
        {{5}, {{5, 1, "Synthesised 1 frame"}}},
        // Gaps less than a second apart share an annotation ...
        {Range(10, 14, Range(100, 104)), {{10, 94, "Synthesised 8 frames in 2 gaps"}}},
        // ... gaps further apart get one each.
        {Range(10, 14, Range(300, 304)),
         {{10, 4, "Synthesised 4 frames"}, {300, 4, "Synthesised 4 frames"}}},
        // A gap at the very end is closed by the end of the file.
        {Range(590, 600), {{590, 10, "Synthesised 10 frames"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FramesWithGaps(c.synthesised, 600), c.expected);
    }
}

TEST(EventAnnotationsTest, CounterJumpsAreAnnotatedButNotTheRestartOfANewStream) {
    EventAnnotations annotations(kRate);
    uint64_t index = 0;
    double counter = 0;
    const auto frames = [&](int count, double jump = 0) {
        counter += jump;
        for (int i = 0; i < count; ++i) {
            annotations.Frame(index++, false, ++counter);
        }
    };
    frames(3);
    frames(500, 3);   // a jump at frame 3
    frames(2, -2);    // a repeat at 503, then
    frames(400, 10);  // a jump at 505, less than a second later
    annotations.Disconnected(index);
    annotations.Reconnected(index, 1.5);
    counter = 0;  // the new stream counts from 1 again
    frames(3);
    annotations.Finish(index);
    const std::vector<Annotation> expected = {
        {3, std::nullopt, "Sample counter jumps by +3"},
        {503, std::nullopt, "Counter jumps: 2, first by -2"},
        {905, std::nullopt, "Disconnected"},
        {905, std::nullopt, "Reconnected, no data for 1.5 s"},
    };
    EXPECT_EQ(annotations.Take(), expected);
}

TEST(EventAnnotationsTest, FinishMovesLateEventsToTheEndAndSortsByOnset) {
    EventAnnotations annotations(kRate);
    for (uint64_t i = 0; i < 280; ++i) {
        annotations.Frame(i, i >= 250, std::nullopt);
    }
    // The file ends at 280: the frames up to 300 did not fill a second.
    annotations.Disconnected(300);
    annotations.Finish(280);
    const std::vector<Annotation> expected = {
        {250, 30, "Synthesised 30 frames"},
        {280, std::nullopt, "Disconnected"},
    };
    EXPECT_EQ(annotations.Take(), expected);
}

}  // namespace
