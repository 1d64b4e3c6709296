// From sample notifications to delivered frames: scatter, hold, counter
// rewriting, the battery and validity columns, gap filling, dropped
// notifications and batching.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/ApiException.h"
#include "device/FrameAssembler.h"
#include "protocol/QeltLegacyProtocolHandler.h"
#include "protocol/QeltNusProtocolHandler.h"

using namespace Qelt::BLE;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

using Frame = std::vector<float>;

// The handle every callback must receive; handle_ returns it unless a test swaps in a failing
// lookup.
constexpr QELTBLE_HANDLE kHandle = 7;
constexpr uint8_t kBattery = 80;
// The last column of each frame: 1 for a received frame, 0 for a frame synthesised to fill a gap.
constexpr float kValid = 1.0f;
constexpr float kSynthesised = 0.0f;

// What the application's callbacks received.
struct Delivered {
    std::vector<Frame> frames;
    // One entry per batched call: its frames.
    std::vector<std::vector<Frame>> batches;
    int throwsLeft = 0;
};
// Global because the callbacks are plain function pointers with no user data; each test resets it.
Delivered delivered;

// Records the frame first, then throws while throwsLeft is above zero, so a test can show that
// delivery goes on after an application failure.
void OnFrame(QELTBLE_HANDLE handle, const float* values, uint32_t width) {
    EXPECT_EQ(handle, kHandle);
    delivered.frames.emplace_back(values, values + width);
    if (delivered.throwsLeft > 0) {
        --delivered.throwsLeft;
        throw std::runtime_error("application failure");
    }
}

// Splits the batch's flat buffer into frames of width values each.
void OnBatch(QELTBLE_HANDLE handle, const float* values, uint32_t frames, uint32_t width) {
    EXPECT_EQ(handle, kHandle);
    std::vector<Frame> batch;
    for (uint32_t f = 0; f < frames; ++f) {
        batch.emplace_back(values + f * width, values + (f + 1) * width);
    }
    delivered.batches.push_back(std::move(batch));
}

// Samples as 24-bit big-endian counts, one per payload slot.
std::string Payload(const std::vector<int32_t>& samples) {
    std::string payload;
    for (const int32_t sample : samples) {
        // A negative sample keeps its two's-complement bits and only the low 24 are written, high
        // byte first: -20 becomes FF FF EC.
        const auto bits = static_cast<uint32_t>(sample);
        payload.push_back(static_cast<char>(bits >> 16));
        payload.push_back(static_cast<char>(bits >> 8));
        payload.push_back(static_cast<char>(bits));
    }
    return payload;
}

struct Configuration {
    QELTBLE_AMPLIFIER_CONFIGURATION amplifier{};
    ChannelMap channels;
    FilterMap filters;
    PayloadLayout layout;
};

// A legacy configuration: channels 1.. with the given types and scale 1,
// and the given layout of 3-byte slots.
Configuration Legacy(const std::vector<uint8_t>& types, PayloadLayout layout,
                     uint16_t samplingRate = 256) {
    Configuration c;
    for (uint16_t id = 1; id <= types.size(); ++id) {
        // Each record gets the id, the type, the id again in its third field, and scale 1.0.
        c.channels[id] = {id, types[id - 1], static_cast<uint8_t>(id), 1.0f};
    }
    c.layout = std::move(layout);
    c.amplifier.samplingRate = samplingRate;
    c.amplifier.channelCount = static_cast<uint16_t>(types.size());
    c.amplifier.channelConfigCount = static_cast<uint16_t>(types.size());
    c.amplifier.payloadConfigCount = static_cast<uint16_t>(c.layout.size());
    // Each layout entry is one 3-byte slot, so the five entries of CounterLayout make a 15-byte
    // payload.
    c.amplifier.payloadSize = static_cast<uint16_t>(3 * c.layout.size());
    return c;
}

// Channel 1 (EEG) in every one of four frames, the counter (channel 2) in
// frame 0 only: slots e0, counter, e1, e2, e3.
Configuration CounterLayout(uint16_t samplingRate = 256) {
    // Each layout entry pairs a channel id with the index of the frame its slot fills.
    return Legacy({1, QELTBLE_CHANNEL_TYPE_COUNTER}, {{1, 0}, {2, 0}, {1, 1}, {1, 2}, {1, 3}},
                  samplingRate);
}

// The counter goes in the second slot; the EEG samples are firstSample to firstSample + 3.
std::string CounterPayload(int32_t counter, int32_t firstSample = 100) {
    return Payload({firstSample, counter, firstSample + 1, firstSample + 2, firstSample + 3});
}

// Uses at() so that a frame too short for the column fails the test instead of reading past it.
std::vector<float> Column(const std::vector<Frame>& frames, size_t column) {
    std::vector<float> values;
    for (const Frame& frame : frames) {
        values.push_back(frame.at(column));
    }
    return values;
}

class FrameAssemblerTest : public testing::Test {
protected:
    // The assembler gets a lambda that calls handle_ on each use, so a test can replace the lookup
    // later.
    FrameAssemblerTest() : assembler_([this] { return handle_(); }) { delivered = Delivered{}; }

    void Configure(IProtocolHandler& handler, const Configuration& c) {
        assembler_.Configure(handler, c.amplifier, c.channels, c.filters, c.layout);
    }

    // The code of the ApiException that processing `payload` throws, or 0.
    int32_t ProcessCode(const std::string& payload) {
        try {
            assembler_.Process(payload, kBattery);
        } catch (const ApiException& e) {
            lastMessage_ = e.what();
            return e.code;
        }
        return 0;
    }

    std::function<QELTBLE_HANDLE()> handle_ = [] { return kHandle; };
    FrameAssembler assembler_;
    QeltLegacyProtocolHandler legacy_;
    QeltNusProtocolHandler nus_;
    std::string lastMessage_;
};

}  // namespace

TEST_F(FrameAssemblerTest, NusDefaultLayoutGivesOneFrameOfSampleBatteryAndValidity) {
    Configuration c;
    c.amplifier = {256, 1, 7.5f, 3, 1, 1, 0};
    c.channels[1] = {1, 1, 1, 1.0f};
    c.layout = {{1, 0}};
    Configure(nus_, c);
    // One channel in one slot gives one frame per notification, three values wide: the sample, the
    // battery level and the validity.
    EXPECT_EQ(assembler_.FramesPerNotification(), 1);
    EXPECT_EQ(assembler_.FrameWidth(), 3u);
    // The ring holds 64 frames; Relayout later keeps that size.
    EXPECT_EQ(assembler_.RingSize(), 64u);

    assembler_.SetFrameCallback(&OnFrame);
    // 0x800001 read as a signed 24-bit count is -8388607. The battery column takes the level
    // passed to Process, 80 here and then 79.
    assembler_.Process(std::string("\x80\x00\x01", 3), kBattery);
    assembler_.Process(std::string("\x00\x00\x2A", 3), 79);
    EXPECT_THAT(delivered.frames,
                ElementsAre(Frame{-8388607.0f, 80.0f, kValid}, Frame{42.0f, 79.0f, kValid}));
}

TEST_F(FrameAssemblerTest, ChannelsSampledLessOftenRepeatTheirLastSample) {
    // Channel 1 in four frames, channel 2 only in frame 0.
    Configure(legacy_, Legacy({1, 1}, {{1, 0}, {2, 0}, {1, 1}, {1, 2}, {1, 3}}));
    // Four frames, because channel 1 fills frame indices 0 to 3.
    ASSERT_EQ(assembler_.FramesPerNotification(), 4);
    assembler_.SetFrameCallback(&OnFrame);
    // Channel 2's -20 arrives only for frame 0 and is repeated in frames 1 to 3.
    assembler_.Process(Payload({10, -20, 11, 12, 13}), kBattery);
    EXPECT_THAT(delivered.frames,
                ElementsAre(Frame{10, -20, 80, kValid}, Frame{11, -20, 80, kValid},
                            Frame{12, -20, 80, kValid}, Frame{13, -20, 80, kValid}));
}

TEST_F(FrameAssemblerTest, CounterBecomesAPerFrameCounterAndGapsAreFilled) {
    Configure(legacy_, CounterLayout());
    assembler_.SetFrameCallback(&OnFrame);
    // The first notification, counter 9, also fills frames from counter zero; all of these are
    // cleared before the checks.
    assembler_.Process(CounterPayload(9), kBattery);
    delivered.frames.clear();

    assembler_.Process(CounterPayload(10, 100), kBattery);
    assembler_.Process(CounterPayload(11, 200), kBattery);
    // Counter c becomes frame counts (c - 1) * 4 + 1 to (c - 1) * 4 + 4, so counter 10 gives 37 to
    // 40 and counter 11 gives 41 to 44.
    EXPECT_THAT(Column(delivered.frames, 1), ElementsAre(37, 38, 39, 40, 41, 42, 43, 44));
    EXPECT_THAT(Column(delivered.frames, 3), ElementsAre(1, 1, 1, 1, 1, 1, 1, 1));

    // Counter 13 after 11: one notification (four frames) missing.
    delivered.frames.clear();
    // Counter 13 expects frames 49 to 52, so 45 to 48 are missing and are synthesised first.
    assembler_.Process(CounterPayload(13, 300), 75);
    ASSERT_EQ(delivered.frames.size(), 8u);
    // The synthesised frames copy the last frame received, counting on.
    for (int m = 0; m < 4; ++m) {
        // Each synthesised frame repeats 203, the last sample of counter 11, and the earlier
        // battery level 80. The counter counts on and the validity is 0.
        EXPECT_EQ(delivered.frames[m], (Frame{203, 45.0f + m, 80, kSynthesised})) << m;
    }
    EXPECT_THAT(Column(delivered.frames, 1), ElementsAre(45, 46, 47, 48, 49, 50, 51, 52));
    // The received frames then carry the new battery level, 75.
    EXPECT_EQ(delivered.frames[4], (Frame{300, 49, 75, kValid}));
}

TEST_F(FrameAssemblerTest, GapsAreFilledOnlyFromOneToTheSamplingRate) {
    struct Case {
        const char* what;
        uint16_t samplingRate;
        int32_t first;
        int32_t second;
        size_t synthesised;
    };
    // Frame counters: (c - 1) * 4 + 1 ... (c - 1) * 4 + 4.
    const Case cases[] = {
        {"next notification", 256, 10, 11, 0},
        {"one lost notification", 256, 10, 12, 4},
        {"gap equal to the limit", 8, 10, 13, 8},
        {"gap beyond the limit", 8, 10, 14, 0},
        {"repeated counter", 256, 10, 10, 0},
        {"counter went backwards", 256, 10, 9, 0},
        {"no sampling rate: gap equal to 1000", 0, 10, 261, 1000},
        {"no sampling rate: beyond 1000", 0, 10, 262, 0},
    };
    // The fill limit equals the sampling rate, or 1000 when the rate is 0. At rate 8, counter 10
    // then 13 loses notifications 11 and 12, 8 frames, equal to the limit, so they are filled.
    // Counter 10 then 14 loses 12 frames and fills none. At rate 0, 10 then 261 loses 250
    // notifications, which is 1000 frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered = Delivered{};
        Configure(legacy_, CounterLayout(c.samplingRate));
        assembler_.SetFrameCallback(&OnFrame);
        // This first notification may also fill from counter zero; those frames are cleared before
        // the check.
        assembler_.Process(CounterPayload(c.first), kBattery);
        delivered.frames.clear();
        assembler_.Process(CounterPayload(c.second), kBattery);
        ASSERT_EQ(delivered.frames.size(), c.synthesised + 4);
        for (size_t i = 0; i < delivered.frames.size(); ++i) {
            EXPECT_EQ(delivered.frames[i][3], i < c.synthesised ? kSynthesised : kValid) << i;
        }
    }
}

TEST_F(FrameAssemblerTest, GapsAreDecidedOnTheExactCountPastSinglePrecisionAndAcrossAWrap) {
    // Four frames per notification: notification 4194305 holds frames
    // 2^24 + 1 to 2^24 + 4, which single precision no longer tells apart. The
    // counter slot carries at most 2^23 - 1, where the amplifier wraps.
    constexpr int32_t kPast = 4194300;
    // The largest value the counter slot holds; the next counter after it is 1.
    constexpr int32_t kTop = 8388607;
    struct Case {
        const char* what;
        std::vector<int32_t> counters;
        // Synthesised frames delivered before each notification's frames.
        std::vector<size_t> synthesised;
    };
    // Losing kPast + 102 gives 4 synthesised frames before kPast + 103, and losing kPast + 104 and
    // kPast + 105 gives 8. After the wrap, going from 4 to 6 loses 5, which is 4 frames.
    const Case cases[] = {
        {"consecutive across 2^24 frames",
         {kPast, kPast + 1, kPast + 2, kPast + 3, kPast + 4, kPast + 5, kPast + 6, kPast + 7,
          kPast + 8},
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"lost notifications past 2^24 frames",
         {kPast + 100, kPast + 101, kPast + 103, kPast + 106},
         {0, 0, 4, 8}},
        {"consecutive up to the wrap and beyond",
         {kTop - 2, kTop - 1, kTop, 1, 2, 3},
         {0, 0, 0, 0, 0, 0}},
        {"a wrap fills nothing, a gap after it is filled",
         {kTop - 1, kTop, 3, 4, 6},
         {0, 0, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered = Delivered{};
        Configure(legacy_, CounterLayout());
        assembler_.SetFrameCallback(&OnFrame);
        // The first notification of an open fills from 0 when near; these
        // are far beyond the limit, or counted from there by the case.
        for (size_t i = 0; i < c.counters.size(); ++i) {
            delivered.frames.clear();
            assembler_.Process(CounterPayload(c.counters[i]), kBattery);
            // Held as int64 so that (n - 1) * 4 stays exact. kPast * 4 is 16777200, just below
            // 2^24, above which floats start skipping integers.
            const int64_t n = c.counters[i];
            const size_t missing = i == 0 ? 0 : c.synthesised[i];
            ASSERT_EQ(delivered.frames.size(), missing + 4) << "notification " << i;
            // The exact count just before the first missing frame. For kPast + 103 with 4 missing,
            // it is (kPast + 102) * 4 - 4, which equals (kPast + 101) * 4.
            const int64_t before = (n - 1) * 4 - static_cast<int64_t>(missing);
            for (size_t f = 0; f < delivered.frames.size(); ++f) {
                const Frame& frame = delivered.frames[f];
                EXPECT_EQ(frame[3], f < missing ? kSynthesised : kValid) << i << "/" << f;
                if (f < missing) {
                    // The float nearest the exact count of each missing frame.
                    EXPECT_EQ(frame[1], static_cast<float>(before + static_cast<int64_t>(f) + 1))
                        << i << "/" << f;
                } else {
                    // Received frames keep the column computed in single
                    // precision.
                    const auto k = static_cast<float>(f - missing);
                    EXPECT_EQ(frame[1], (static_cast<float>(n) - 1.0f) * 4.0f + k + 1.0f)
                        << i << "/" << f;
                }
            }
        }
    }
}

TEST_F(FrameAssemblerTest, CounterChannelWithoutFramesDeliversNothing) {
    // A counter channel record but an empty layout: no frame to count.
    Configure(legacy_, Legacy({QELTBLE_CHANNEL_TYPE_COUNTER}, {}));
    assembler_.SetFrameCallback(&OnFrame);
    // With an empty layout there are zero frames per notification. Empty payloads are accepted
    // twice, and nothing is delivered.
    EXPECT_EQ(assembler_.FramesPerNotification(), 0u);
    EXPECT_EQ(ProcessCode(""), 0);
    EXPECT_EQ(ProcessCode(""), 0);
    EXPECT_TRUE(delivered.frames.empty());
}

TEST_F(FrameAssemblerTest, FirstNotificationFillsFromCounterZero) {
    Configure(legacy_, CounterLayout());
    assembler_.SetFrameCallback(&OnFrame);
    // Counter 2: frames 5 to 8, preceded by frames 1 to 4 built from zeros.
    assembler_.Process(CounterPayload(2), kBattery);
    ASSERT_EQ(delivered.frames.size(), 8u);
    // Synthesised frames before the first notification hold zero for the sample and the battery,
    // while the counter column counts from 1.
    EXPECT_EQ(delivered.frames[0], (Frame{0, 1, 0, kSynthesised}));
    EXPECT_THAT(Column(delivered.frames, 1), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST_F(FrameAssemblerTest, LayoutOutsideTheFrameDropsEveryNotification) {
    struct Case {
        const char* what;
        uint16_t channelId;
    };
    // Three channels make frames of width 5; channel 4 would be the battery
    // column. Records exist for the channels named, so the conversion
    // itself succeeds.
    const Case cases[] = {{"channel of the battery column", 4}, {"channel 0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered = Delivered{};
        // The layout names channel 1 and the channel under test, each for frame 0, so payloads are
        // two slots.
        Configuration config = Legacy({1, 1, 1}, {{1, 0}, {c.channelId, 0}});
        config.channels[c.channelId] = {c.channelId, 1, 0, 1.0f};
        Configure(legacy_, config);
        assembler_.SetFrameCallback(&OnFrame);
        for (int i = 0; i < 2; ++i) {
            // Every notification is refused with code -2, not only the first one.
            EXPECT_EQ(ProcessCode(Payload({1, 2})), -2);
            EXPECT_EQ(lastMessage_, "Payload index out of range.");
        }
        EXPECT_TRUE(delivered.frames.empty());
    }
}

TEST_F(FrameAssemblerTest, DroppedNotificationLeavesTheStreamGoing) {
    Configure(legacy_, CounterLayout());
    assembler_.SetFrameCallback(&OnFrame);
    assembler_.Process(CounterPayload(10), kBattery);
    delivered.frames.clear();

    // One byte short, then one too many: both dropped.
    std::string payload = CounterPayload(11);
    // The payload must be exactly the layout's 15 bytes; both 14 and 16 bytes are refused with
    // code -2.
    EXPECT_EQ(ProcessCode(payload.substr(0, payload.size() - 1)), -2);
    EXPECT_EQ(lastMessage_, "Invalid payload size.");
    EXPECT_EQ(ProcessCode(payload + '\0'), -2);
    EXPECT_TRUE(delivered.frames.empty());

    // The gap is measured against the last complete notification.
    assembler_.Process(CounterPayload(11), kBattery);
    // Counter 11 follows 10 with no fill, because the refused payloads were never counted.
    EXPECT_THAT(Column(delivered.frames, 1), ElementsAre(41, 42, 43, 44));
}

TEST_F(FrameAssemblerTest, FailedHandleLookupDropsTheRestOfTheNotification) {
    Configure(legacy_, CounterLayout());
    assembler_.SetFrameCallback(&OnFrame);
    assembler_.Process(CounterPayload(10), kBattery);
    // The handle is looked up during delivery; a throw there ends Process with that exception's
    // code.
    handle_ = []() -> QELTBLE_HANDLE { throw ApiException("Device not found.", 1); };
    EXPECT_EQ(ProcessCode(CounterPayload(11)), 1);
    handle_ = [] { return kHandle; };
    // Nothing of counter 11 was taken as received: it is filled now.
    delivered.frames.clear();
    assembler_.Process(CounterPayload(12), kBattery);
    // Counter 11 counts as lost: four synthesised frames come before counter 12's four valid ones.
    EXPECT_THAT(Column(delivered.frames, 3), ElementsAre(0, 0, 0, 0, 1, 1, 1, 1));
}

TEST_F(FrameAssemblerTest, ApplicationFailuresDoNotStopDelivery) {
    Configure(legacy_, CounterLayout());
    assembler_.SetFrameCallback(&OnFrame);
    // The first two frames throw from the application callback. All eight are still delivered with
    // validity 1, so no notification counts as lost.
    delivered.throwsLeft = 2;
    assembler_.Process(CounterPayload(1), kBattery);
    assembler_.Process(CounterPayload(2), kBattery);
    EXPECT_EQ(delivered.frames.size(), 8u);
    EXPECT_THAT(Column(delivered.frames, 3), ElementsAre(1, 1, 1, 1, 1, 1, 1, 1));
}

TEST_F(FrameAssemblerTest, BatchesCollectTheFramesPerCallback) {
    Configure(legacy_, Legacy({1}, {{1, 0}}));
    // From 128 frames, 1 per callback gives 128 batches and 64 per callback gives two.
    for (const uint32_t perCallback : {1u, 4u, 64u}) {
        SCOPED_TRACE(perCallback);
        delivered = Delivered{};
        assembler_.SetFramesPerCallback(perCallback);
        assembler_.SetBatchedCallback(&OnBatch);
        for (int32_t i = 0; i < 128; ++i) {
            assembler_.Process(Payload({i}), kBattery);
            // A batch is delivered exactly when it is full.
            ASSERT_EQ(delivered.batches.size(), (i + 1) / perCallback) << i;
        }
        int32_t sample = 0;
        for (const auto& batch : delivered.batches) {
            ASSERT_EQ(batch.size(), perCallback);
            for (const Frame& frame : batch) {
                // Frames arrive in order across batches, with none lost between them.
                EXPECT_EQ(frame, (Frame{static_cast<float>(sample++), 80, kValid}));
            }
        }
    }
}

TEST_F(FrameAssemblerTest, FramesPerCallbackChangesTakeEffectAtTheNextFrame) {
    Configure(legacy_, Legacy({1}, {{1, 0}}));
    assembler_.SetFramesPerCallback(4);
    assembler_.SetBatchedCallback(&OnBatch);
    for (int32_t i = 0; i < 3; ++i) {
        assembler_.Process(Payload({i}), kBattery);
    }
    // Three frames collected; with 2 per callback the next frame completes a
    // batch of four.
    assembler_.SetFramesPerCallback(2);
    // Frame 3 makes four collected, at or above the new size of 2, so the batch of four goes out.
    // Frames 4 and 5 then make a batch of two.
    assembler_.Process(Payload({3}), kBattery);
    assembler_.Process(Payload({4}), kBattery);
    assembler_.Process(Payload({5}), kBattery);
    ASSERT_EQ(delivered.batches.size(), 2u);
    EXPECT_EQ(delivered.batches[0].size(), 4u);
    EXPECT_EQ(delivered.batches[1].size(), 2u);

    // 0 and 65 lie outside 1 to 64. Each throws code 4 and leaves the earlier setting of 2 in
    // place.
    for (const uint32_t invalid : {0u, 65u}) {
        try {
            assembler_.SetFramesPerCallback(invalid);
            ADD_FAILURE() << invalid << " accepted";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.code, 4);
            EXPECT_STREQ(e.what(), "Frames per callback must be between 1 and 64.");
        }
    }
    EXPECT_EQ(assembler_.FramesPerCallback(), 2u);
}

TEST_F(FrameAssemblerTest, EachRegistrationReplacesTheOtherKind) {
    Configure(legacy_, Legacy({1}, {{1, 0}}));
    assembler_.SetFramesPerCallback(2);
    assembler_.SetBatchedCallback(&OnBatch);
    // One frame is held in an unfinished batch of two when the single-frame callback replaces the
    // batched one.
    assembler_.Process(Payload({1}), kBattery);

    // From here the batched callback gets nothing, and the held frame is not passed to OnFrame
    // either.
    assembler_.SetFrameCallback(&OnFrame);
    assembler_.Process(Payload({2}), kBattery);
    EXPECT_TRUE(delivered.batches.empty());
    EXPECT_EQ(delivered.frames.size(), 1u);

    // A new batched registration starts an empty batch: frame 1 is gone.
    assembler_.SetBatchedCallback(&OnBatch);
    assembler_.Process(Payload({3}), kBattery);
    assembler_.Process(Payload({4}), kBattery);
    ASSERT_EQ(delivered.batches.size(), 1u);
    EXPECT_THAT(Column(delivered.batches[0], 0), ElementsAre(3, 4));
    EXPECT_EQ(delivered.frames.size(), 1u);

    // A null batched callback clears the registration, so later frames go nowhere.
    assembler_.SetBatchedCallback(nullptr);
    EXPECT_FALSE(assembler_.HasCallback());
    assembler_.Process(Payload({5}), kBattery);
    EXPECT_EQ(delivered.batches.size(), 1u);
}

TEST_F(FrameAssemblerTest, NotificationsAreIgnoredOnceTheBuffersAreFreed) {
    Configure(legacy_, Legacy({1}, {{1, 0}}));
    assembler_.SetFrameCallback(&OnFrame);
    // Free releases the ring; Process then returns without delivering anything or throwing.
    assembler_.Free();
    EXPECT_EQ(assembler_.RingSize(), 0u);
    assembler_.Process(Payload({1}), kBattery);
    EXPECT_TRUE(delivered.frames.empty());
}

TEST_F(FrameAssemblerTest, RelayoutTakesTheNewShapeWithinTheRing) {
    Configuration c;
    c.amplifier = {256, 1, 7.5f, 3, 1, 1, 0};
    c.channels[1] = {1, 1, 1, 1.0f};
    c.layout = {{1, 0}};
    Configure(nus_, c);
    assembler_.SetFrameCallback(&OnFrame);

    // Two channels, two frames per notification, 4-byte little-endian counts.
    nus_.SetSampleFormat(4, true);
    Configuration wide;
    wide.amplifier = {500, 2, 7.5f, 16, 2, 4, 0};
    wide.channels[1] = {1, 1, 1, 1.0f};
    wide.channels[2] = {2, 1, 2, 1.0f};
    wide.layout = {{1, 0}, {2, 0}, {1, 1}, {2, 1}};
    // Relayout keeps the 64-frame ring and the registered callback. The width of 4 is two channels
    // plus battery and validity.
    ASSERT_TRUE(assembler_.Relayout(wide.amplifier, wide.channels, wide.layout));
    EXPECT_EQ(assembler_.FramesPerNotification(), 2);
    EXPECT_EQ(assembler_.FrameWidth(), 4u);
    EXPECT_EQ(assembler_.RingSize(), 64u);
    // Slots follow the layout order. Channel 1 reads 1 and channel 2 reads -2 in frame 0; channel
    // 1 reads 3 and channel 2 reads 0x80000000, which is -2147483648, in frame 1.
    assembler_.Process(std::string("\x01\x00\x00\x00\xFE\xFF\xFF\xFF"
                                   "\x03\x00\x00\x00\x00\x00\x00\x80",
                                   16),
                       kBattery);
    EXPECT_THAT(delivered.frames, ElementsAre(Frame{1.0f, -2.0f, 80.0f, kValid},
                                              Frame{3.0f, -2147483648.0f, 80.0f, kValid}));

    // More frames per notification than the ring holds: nothing changes.
    PayloadLayout tooLong;
    for (uint16_t frame = 0; frame < 65; ++frame) {
        tooLong.push_back({1, frame});
    }
    // 65 frames per notification exceed the 64-frame ring, so Relayout returns false and the old
    // shape stays.
    EXPECT_FALSE(assembler_.Relayout(c.amplifier, c.channels, tooLong));
    EXPECT_EQ(assembler_.FramesPerNotification(), 2);
    EXPECT_EQ(assembler_.FrameWidth(), 4u);
    tooLong.pop_back();
    Configuration full = c;
    full.amplifier.payloadSize = 4 * 64;
    full.amplifier.payloadConfigCount = 64;
    // 64 frames fit exactly, with the payload size set to match 64 four-byte slots.
    EXPECT_TRUE(assembler_.Relayout(full.amplifier, full.channels, tooLong));
    EXPECT_EQ(assembler_.FramesPerNotification(), 64);

    assembler_.Free();
    // After Free there is no ring to lay out into, so Relayout fails.
    EXPECT_FALSE(assembler_.Relayout(c.amplifier, c.channels, c.layout));
}

TEST_F(FrameAssemblerTest, APartialBatchOfTheOldWidthIsDeliveredOnItsOwn) {
    Configure(legacy_, Legacy({1}, {{1, 0}}));
    assembler_.SetFramesPerCallback(4);
    assembler_.SetBatchedCallback(&OnBatch);
    assembler_.Process(Payload({1}), kBattery);
    assembler_.Process(Payload({2}), kBattery);

    const Configuration two = Legacy({1, 1}, {{1, 0}, {2, 0}});
    // Two frames of width 3 are waiting in an unfinished batch of four when the width changes.
    ASSERT_TRUE(assembler_.Relayout(two.amplifier, two.channels, two.layout));
    for (int32_t i = 0; i < 4; ++i) {
        assembler_.Process(Payload({10 + i, 20 + i}), kBattery);
    }
    ASSERT_EQ(delivered.batches.size(), 2u);
    // The partial batch goes out alone with its two frames. The four frames of the new width, 4
    // values each, then make a full batch.
    EXPECT_THAT(delivered.batches[0], ElementsAre(Frame{1, 80, kValid}, Frame{2, 80, kValid}));
    ASSERT_EQ(delivered.batches[1].size(), 4u);
    EXPECT_EQ(delivered.batches[1][3], (Frame{13, 23, 80, kValid}));
}
