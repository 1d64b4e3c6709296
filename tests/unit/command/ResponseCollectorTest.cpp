// Gathering a response frame from the notifications that carry it: whole,
// split at any point, with trailing bytes, and bytes that cannot start a
// frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocol/CommandFrame.h"
#include "protocol/ResponseCollector.h"

using Bytes = std::vector<uint8_t>;
using State = qelt::ResponseCollector::State;

namespace {

Bytes Response(size_t payloadLength) {
    Bytes frame{0xF0, static_cast<uint8_t>(payloadLength >> 8), static_cast<uint8_t>(payloadLength),
                0x21, 0x00};
    for (size_t i = 0; i < payloadLength; ++i) {
        frame.push_back(static_cast<uint8_t>(i * 7));
    }
    const uint16_t crc = qelt::Crc16(frame.data() + 1, frame.size() - 1);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

// Feeds `frame` in notifications of at most `part` bytes; returns the state
// after each one.
std::vector<State> Feed(qelt::ResponseCollector& collector, const Bytes& frame, size_t part) {
    std::vector<State> states;
    for (size_t offset = 0; offset < frame.size(); offset += part) {
        const size_t size = std::min(part, frame.size() - offset);
        states.push_back(collector.Add(frame.data() + offset, size));
    }
    return states;
}

bool Parses(const Bytes& bytes) {
    qelt::ParsedResponse parsed;
    return qelt::ParseResponse(bytes.data(), bytes.size(), parsed);
}

}  // namespace

TEST(ResponseCollector, GathersAFrameSplitAtAnyPoint) {
    // The largest frame over the smallest MTU, a frame in two and three
    // parts, one byte at a time, and a frame in one notification.
    struct Case {
        size_t payload;
        size_t part;
    };
    for (const Case c :
         {Case{512, 20}, Case{40, 24}, Case{40, 16}, Case{10, 1}, Case{0, 1}, Case{10, 244}}) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes in parts of " << c.part);
        const Bytes frame = Response(c.payload);
        qelt::ResponseCollector collector;
        const std::vector<State> states = Feed(collector, frame, c.part);
        for (size_t i = 0; i + 1 < states.size(); ++i) {
            EXPECT_EQ(states[i], State::Collecting) << i;
        }
        EXPECT_EQ(states.back(), State::Complete);
        EXPECT_TRUE(collector.Finished());
        EXPECT_EQ(collector.Bytes(), frame);
        // Later notifications belong to no answer.
        EXPECT_EQ(collector.Add(frame.data(), 3), State::Complete);
        EXPECT_EQ(collector.Take(), frame);
        EXPECT_EQ(collector.Current(), State::Empty);
        EXPECT_TRUE(collector.Bytes().empty());
    }
}

TEST(ResponseCollector, TheCompletingNotificationIsTakenWhole) {
    // Trailing bytes in the last notification stay, so the parse rejects
    // them as it rejects them in a single notification.
    Bytes withTrailer = Response(10);
    withTrailer.push_back(0x00);
    for (const size_t part : {size_t{8}, withTrailer.size()}) {
        qelt::ResponseCollector collector;
        Feed(collector, withTrailer, part);
        EXPECT_EQ(collector.Current(), State::Complete);
        EXPECT_EQ(collector.Bytes(), withTrailer);
        EXPECT_FALSE(Parses(collector.Bytes()));
    }
}

TEST(ResponseCollector, BytesThatCannotStartAFrameEndTheCollection) {
    const Bytes oversized{0xF0, 0x02, 0x01, 0x10, 0x00};  // 513 payload bytes
    for (const Bytes& first : {Bytes{0x00, 0xF0, 0x00}, Bytes{0xF1}, oversized}) {
        qelt::ResponseCollector collector;
        EXPECT_EQ(collector.Add(first.data(), first.size()), State::Rejected);
        EXPECT_TRUE(collector.Finished());
        const Bytes frame = Response(1);
        EXPECT_EQ(collector.Add(frame.data(), frame.size()), State::Rejected);
        EXPECT_EQ(collector.Bytes(), first);
    }
    // The length is only known from the third byte on.
    qelt::ResponseCollector collector;
    const Bytes start{0xF0, 0x02};
    EXPECT_EQ(collector.Add(start.data(), start.size()), State::Collecting);
    const Bytes low{0x01};
    EXPECT_EQ(collector.Add(low.data(), low.size()), State::Rejected);
}

TEST(ResponseCollector, EmptyNotificationsChangeNothing) {
    qelt::ResponseCollector collector;
    const uint8_t byte = 0xF0;
    EXPECT_EQ(collector.Add(&byte, 0), State::Empty);
    EXPECT_EQ(collector.Add(nullptr, 5), State::Empty);
    EXPECT_EQ(collector.Add(&byte, 1), State::Collecting);
    EXPECT_EQ(collector.Add(&byte, 0), State::Collecting);
    EXPECT_EQ(collector.Bytes(), Bytes{0xF0});
}
