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
    const double counters[] = {1, 2, 3, 7, 8, 8, 9};
    uint64_t index = 0;
    for (double counter : counters) {
        annotations.Frame(index++, false, counter);
    }
    annotations.Disconnected(index);
    annotations.Reconnected(index, 1.5);
    for (double counter : {1.0, 2.0, 3.0}) {
        annotations.Frame(index++, false, counter);
    }
    annotations.Finish(index);
    const std::vector<Annotation> expected = {
        {3, std::nullopt, "Sample counter jumps by +3"},
        {5, std::nullopt, "Sample counter jumps by -1"},
        {7, std::nullopt, "Disconnected"},
        {7, std::nullopt, "Reconnected, no data for 1.5 s"},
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
