// Four amplifiers streaming at once on one host, two of each generation,
// each at a rate of its own: every stream arrives whole, with its own values
// under its own handle (no frame of one amplifier reaches another's
// callback), and at its own rate; one switched off and on again recovers
// while the others stream on untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "Simulator.h"
#include "qeltble.h"

using namespace QeltDeviceTest;
using QeltTest::Simulator;
using testing::ElementsAre;

namespace {

using Frame = std::vector<float>;

struct Amplifier {
    const char* serial;
    bool legacy;
    uint16_t rate;
    float scale;  // legacy: of every EEG channel
    std::vector<std::string> settings;
};

// Legacy: eight EEG channels and a counter, four frames per notification,
// each amplifier with its own scale. NUS: one channel, one frame per
// notification.
const Amplifier kAmplifiers[] = {
    {"AB-1234.56.78",
     true,
     250,
     0.5f,
     {"sampling-rate=250", "scales=0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,1"}},
    {"AB-1234.56.79",
     true,
     500,
     0.25f,
     {"sampling-rate=500", "scales=0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,1"}},
    {"CD-2345.67.89", false, 200, 1.0f, {"sampling-rate=200"}},
    {"CD-2345.67.90", false, 400, 1.0f, {"sampling-rate=400"}},
};
constexpr size_t kSwitchedOff = 1;  // the legacy amplifier at 500 Hz

// The simulator's documented signal.
int32_t Raw(uint16_t channel, uint64_t sampleIndex) {
    return static_cast<int32_t>((1000u * channel + (2u * channel + 1) * sampleIndex) % 65536) -
           32768;
}

std::vector<std::string> Options() {
    std::vector<std::string> options = SimOptions();
    for (const Amplifier& amplifier : kAmplifiers) {
        options.insert(options.end(), {"--amplifier", std::string(amplifier.serial) +
                                                          (amplifier.legacy ? ":legacy" : ":nus")});
        for (const std::string& setting : amplifier.settings) {
            options.insert(options.end(), {"--set", setting});
        }
    }
    return options;
}

// Every frame and state report, by handle.
class Streams {
public:
    static Streams& Get() {
        // Never destroyed: a late callback may still run while the process
        // exits.
        static Streams* instance = new Streams;
        return *instance;
    }
    static void OnFrame(QELTBLE_HANDLE handle, const float* values, uint32_t width) {
        std::lock_guard lock(Get().mutex_);
        Get().frames_[handle].emplace_back(values, values + width);
    }
    static void OnState(QELTBLE_HANDLE handle, uint32_t state) {
        std::lock_guard lock(Get().mutex_);
        Get().states_[handle].push_back(state);
    }

    std::vector<Frame> Frames(QELTBLE_HANDLE handle) {
        std::lock_guard lock(mutex_);
        return frames_[handle];
    }
    size_t Count(QELTBLE_HANDLE handle) {
        std::lock_guard lock(mutex_);
        return frames_[handle].size();
    }
    std::vector<uint32_t> States(QELTBLE_HANDLE handle) {
        std::lock_guard lock(mutex_);
        return states_[handle];
    }

private:
    std::mutex mutex_;
    std::map<QELTBLE_HANDLE, std::vector<Frame>> frames_;
    std::map<QELTBLE_HANDLE, std::vector<uint32_t>> states_;
};

Streams& Received() {
    return Streams::Get();
}

// A legacy stream: consecutive counters from 1 (again from 1 after each
// reconnection), nothing synthesised, each EEG channel the signal of the
// frame's sample times this amplifier's scale. Returns the restarts seen.
size_t ExpectWholeLegacyStream(const std::vector<Frame>& frames, float scale) {
    size_t restarts = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        EXPECT_EQ(frame.size(), 11u) << i;
        if (frame.size() != 11u) {
            return restarts;
        }
        const float counter = frame[8];
        if (i > 0 && counter != frames[i - 1][8] + 1.0f) {
            EXPECT_EQ(counter, 1.0f) << "a gap at frame " << i;
            ++restarts;
        }
        EXPECT_EQ(frame[10], 1.0f) << "synthesised frame " << i;
        const auto sample = static_cast<uint64_t>(counter) - 1;
        for (uint16_t channel = 1; channel <= 8; ++channel) {
            EXPECT_EQ(frame[channel - 1], static_cast<float>(Raw(channel, sample)) * scale)
                << "frame " << i << " channel " << channel;
        }
    }
    return restarts;
}

// A NUS stream has no counter: its values are the signal of samples 0, 1,
// 2, ... without a gap or a stranger's value.
void ExpectWholeNusStream(const std::vector<Frame>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 3u) << i;
        ASSERT_EQ(frames[i][0], static_cast<float>(Raw(1, i))) << "frame " << i;
        ASSERT_EQ(frames[i][2], 1.0f) << i;
    }
}

}  // namespace

TEST(FourAmplifiers, EachStreamsWholeAtItsOwnRateAndOneRecoversWhileTheOthersStreamOn) {
    UseShortTimings();
    Simulator sim(Options());
    const CloseAllAtEnd closeAll;
    std::vector<QELTBLE_HANDLE> handles;
    for (const Amplifier& amplifier : kAmplifiers) {
        QELTBLE_HANDLE handle = 0;
        ASSERT_EQ(QELTBLE_OpenDevice(amplifier.serial, &handle), 0) << LastError();
        ASSERT_EQ(QELTBLE_RegisterConnectionStateCallback(handle, &Streams::OnState), 0);
        handles.push_back(handle);
    }
    for (const QELTBLE_HANDLE handle : handles) {
        ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, &Streams::OnFrame), 0)
            << LastError();
    }
    auto everyStreamHas = [&](const std::vector<size_t>& atLeast) {
        return WaitFor([&] {
            for (size_t a = 0; a < handles.size(); ++a) {
                if (Received().Count(handles[a]) < atLeast[a]) {
                    return false;
                }
            }
            return true;
        });
    };
    ASSERT_TRUE(everyStreamHas({50, 50, 50, 50}));

    // Over the same stretch of time, each stream grows by its own rate.
    std::vector<size_t> before;
    for (const QELTBLE_HANDLE handle : handles) {
        before.push_back(Received().Count(handle));
    }
    ASSERT_TRUE(WaitFor([&] { return Received().Count(handles[2]) >= before[2] + 400; }, 20s));
    std::vector<double> grown;
    for (size_t a = 0; a < handles.size(); ++a) {
        grown.push_back(static_cast<double>(Received().Count(handles[a]) - before[a]));
    }
    for (size_t a = 0; a < handles.size(); ++a) {
        const double expected = grown[2] * kAmplifiers[a].rate / kAmplifiers[2].rate;
        EXPECT_NEAR(grown[a], expected, expected * 0.25) << kAmplifiers[a].serial;
    }

    // One amplifier goes off and comes back; the others keep streaming.
    const QELTBLE_HANDLE off = handles[kSwitchedOff];
    sim.PowerCycle(kAmplifiers[kSwitchedOff].serial, 500ms);
    ASSERT_TRUE(WaitFor([&] { return !Received().States(off).empty(); }));
    std::vector<size_t> atLoss;
    for (const QELTBLE_HANDLE handle : handles) {
        atLoss.push_back(Received().Count(handle));
    }
    ASSERT_TRUE(WaitFor([&] { return Received().States(off).size() >= 2; }, 20s));
    ASSERT_TRUE(everyStreamHas({atLoss[0] + 50, atLoss[1] + 50, atLoss[2] + 50, atLoss[3] + 50}));
    EXPECT_THAT(Received().States(off),
                ElementsAre(QELTBLE_STATE_DISCONNECTED, QELTBLE_STATE_CONNECTED));

    // Stopped, so that what was sent can be weighed against what arrived.
    for (const QELTBLE_HANDLE handle : handles) {
        ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, nullptr), 0) << LastError();
    }
    for (size_t a = 0; a < handles.size(); ++a) {
        SCOPED_TRACE(kAmplifiers[a].serial);
        if (a != kSwitchedOff) {
            EXPECT_TRUE(Received().States(handles[a]).empty());
        }
        const std::vector<Frame> frames = Received().Frames(handles[a]);
        if (kAmplifiers[a].legacy) {
            EXPECT_EQ(ExpectWholeLegacyStream(frames, kAmplifiers[a].scale),
                      a == kSwitchedOff ? 1u : 0u);
        } else {
            ExpectWholeNusStream(frames);
        }
        // Nothing went missing on the way either (but what was still on its
        // way when the stream stopped).
        const uint64_t framesSent =
            sim.Counters()["notifications:" + std::string(kAmplifiers[a].serial)] *
            (kAmplifiers[a].legacy ? 4 : 1);
        EXPECT_LE(frames.size(), framesSent);
        EXPECT_GE(frames.size() + kAmplifiers[a].rate / 4, framesSent);
    }
}
