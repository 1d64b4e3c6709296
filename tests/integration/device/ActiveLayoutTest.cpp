// The active layout end to end against the simulator: the amplifier is
// switched with its layout command through QELTBLE_SendFrame, the host with
// QELTBLE_SetActiveLayout, and the stream that follows is decoded in the new
// shape with every value checked to the bit. Refused layouts change nothing;
// the layout can change while streaming, also from the data callback itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "Simulator.h"
#include "api/HandleManager.h"
#include "qeltble.h"

using namespace QeltDeviceTest;
using QeltTest::Simulator;
using Frame = std::vector<float>;

namespace {

// The simulated amplifier's layout command (see the simulator's README).
constexpr uint8_t kLayoutCommand = 0x4C;
constexpr uint8_t kBattery = 64;

struct Layout {
    uint8_t channels;
    uint16_t frames;
    uint8_t width;
    bool littleEndian;
    uint16_t rate;
};

// The simulator's documented signal: channel c at sample s.
int32_t Raw(uint32_t channel, uint64_t sample) {
    return static_cast<int32_t>((1000u * channel + (2u * channel + 1) * sample) % 65536) - 32768;
}

// The sample index (modulo 65536) whose channel 1 value is `value`.
uint64_t SampleOfChannelOne(float value) {
    // raw(1, s) + 32768 = 1000 + 3 s (mod 65536); 43691 is 1/3 modulo 65536.
    const auto residue = static_cast<uint64_t>(static_cast<int64_t>(value) + 32768 + 65536 - 1000);
    return residue * 43691u % 65536u;
}

// Frames the data callback received, and what it was told to do.
class Received {
public:
    static Received& Get() {
        static Received* instance = new Received;
        return *instance;
    }
    static void OnFrame(QELTBLE_HANDLE handle, const float* values, uint32_t width) {
        Get().Add(handle, values, width);
    }

    std::vector<Frame> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Frames of this width received so far.
    size_t CountOfWidth(size_t width) {
        std::lock_guard lock(mutex_);
        size_t count = 0;
        for (const Frame& frame : frames_) {
            count += frame.size() == width ? 1 : 0;
        }
        return count;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        frames_.clear();
    }
    // From the next frame on, the callback switches the host's layout once.
    void SwitchFromCallback(const Layout& layout) {
        std::lock_guard lock(mutex_);
        switchTo_ = layout;
        switchPending_ = true;
    }
    int SwitchResult() const { return switchResult_.load(); }

private:
    void Add(QELTBLE_HANDLE handle, const float* values, uint32_t width) {
        bool doSwitch = false;
        Layout layout{};
        {
            std::lock_guard lock(mutex_);
            frames_.emplace_back(values, values + width);
            doSwitch = switchPending_;
            switchPending_ = false;
            layout = switchTo_;
        }
        if (doSwitch) {
            switchResult_ = QELTBLE_SetActiveLayout(handle, layout.channels, layout.frames,
                                                    layout.width, layout.littleEndian, layout.rate);
        }
    }

    std::mutex mutex_;
    std::vector<Frame> frames_;
    Layout switchTo_{};
    bool switchPending_ = false;
    std::atomic<int> switchResult_{-99};
};

Received& Data() {
    return Received::Get();
}

// The layout command's payload.
std::vector<uint8_t> LayoutPayload(const Layout& layout) {
    return {layout.channels,
            static_cast<uint8_t>(layout.frames >> 8),
            static_cast<uint8_t>(layout.frames),
            layout.width,
            static_cast<uint8_t>(layout.littleEndian ? 1 : 0),
            static_cast<uint8_t>(layout.rate >> 8),
            static_cast<uint8_t>(layout.rate)};
}

// Every frame carries the signal of consecutive samples: received frames
// whose channel 1 names the sample, every channel of it to the bit.
void ExpectSignal(const std::vector<Frame>& frames, uint8_t channels) {
    ASSERT_FALSE(frames.empty());
    const uint64_t first = SampleOfChannelOne(frames.front()[0]);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& frame = frames[i];
        ASSERT_EQ(frame.size(), channels + 2u);
        const uint64_t sample = (first + i) % 65536;
        for (uint32_t c = 1; c <= channels; ++c) {
            ASSERT_EQ(frame[c - 1], static_cast<float>(Raw(c, sample))) << "channel " << c;
        }
        EXPECT_EQ(frame[channels], static_cast<float>(kBattery));
        EXPECT_EQ(frame[channels + 1], 1.0f);
    }
}

class ActiveLayoutTest : public testing::Test {
protected:
    void TearDown() override { QELTBLE_Shutdown(); }

    void Open(const char* serial = kNusSerial, const char* generation = ":nus") {
        UseShortTimings();
        sim_ = std::make_unique<Simulator>(
            SimOptions({"--amplifier", std::string(serial) + generation, "--set",
                        "battery=" + std::to_string(kBattery)}));
        ASSERT_EQ(QELTBLE_OpenDevice(serial, &handle_), 0) << LastError();
        Data().Clear();
    }

    // Switches the amplifier with its layout command.
    void SwitchAmplifier(const Layout& layout) {
        const std::vector<uint8_t> payload = LayoutPayload(layout);
        uint8_t status = 0xEE;
        std::vector<uint8_t> answer(16);
        uint16_t length = 16;
        ASSERT_EQ(QELTBLE_SendFrame(handle_, kLayoutCommand, payload.data(), 7, &status,
                                    answer.data(), &length, 2000),
                  0)
            << LastError();
        ASSERT_EQ(status, 0);
        answer.resize(length);
        EXPECT_EQ(answer, payload);
    }

    std::vector<QELTBLE_CHANNEL_CONFIGURATION> Channels() {
        uint32_t count = 0;
        EXPECT_EQ(QELTBLE_GetChannelConfiguration(handle_, nullptr, &count), 0);
        std::vector<QELTBLE_CHANNEL_CONFIGURATION> channels(count);
        EXPECT_EQ(QELTBLE_GetChannelConfiguration(handle_, channels.data(), &count), 0);
        return channels;
    }

    QELTBLE_DEVICE_INFORMATION Info() {
        QELTBLE_DEVICE_INFORMATION info{};
        EXPECT_EQ(QELTBLE_GetDeviceInformation(handle_, &info), 0);
        return info;
    }

    std::unique_ptr<Simulator> sim_;
    QELTBLE_HANDLE handle_ = 0;
};

bool SameChannels(const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& a,
                  const std::vector<QELTBLE_CHANNEL_CONFIGURATION>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

}  // namespace

TEST_F(ActiveLayoutTest, StreamsAreDecodedInEachNewLayoutToTheBit) {
    Open();
    // 8 x 4 x 3 big-endian; 3 channels of 2 frames in 4-byte little-endian;
    // 16 channels, which widens every frame; and back to one channel.
    const std::vector<Layout> layouts = {
        {8, 4, 3, false, 250}, {3, 2, 4, true, 500}, {16, 1, 4, false, 256}, {1, 1, 3, false, 256}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << int{layout.channels} << " x " << layout.frames << " x "
                                        << int{layout.width});
        SwitchAmplifier(layout);
        ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, layout.channels, layout.frames, layout.width,
                                          layout.littleEndian, layout.rate),
                  0);

        const auto channels = Channels();
        ASSERT_EQ(channels.size(), layout.channels);
        for (size_t i = 0; i < channels.size(); ++i) {
            EXPECT_EQ(channels[i].channelId, i + 1);
            EXPECT_EQ(channels[i].channelType, 1);
            EXPECT_EQ(channels[i].scale, 1.0f);
        }
        const QELTBLE_DEVICE_INFORMATION info = Info();
        EXPECT_EQ(info.samplingRate, layout.rate);
        EXPECT_EQ(info.numberOfAcquiredChannels, layout.channels + 2);
        EXPECT_EQ(info.channelTypes[layout.channels], QELTBLE_CHANNEL_TYPE_BATTERY);
        EXPECT_EQ(info.channelTypes[layout.channels + 1], QELTBLE_CHANNEL_TYPE_VALIDITY);

        Data().Clear();
        ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &Received::OnFrame), 0)
            << LastError();
        ASSERT_TRUE(WaitFor([&] { return Data().Frames().size() >= 4u * layout.frames; }));
        ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, nullptr), 0);
        // A new stream starts at sample 0.
        const std::vector<Frame> frames = Data().Frames();
        EXPECT_EQ(frames.front()[0], static_cast<float>(Raw(1, 0)));
        ExpectSignal(frames, layout.channels);
    }
}

TEST_F(ActiveLayoutTest, RefusedLayoutsChangeNothing) {
    Open();
    ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, 8, 4, 3, false, 250), 0);
    const auto channels = Channels();
    const QELTBLE_DEVICE_INFORMATION info = Info();
    ASSERT_EQ(QELTBLE_GetDeviceInformation(0, nullptr), 1);
    const std::string error = LastError();

    const std::vector<Layout> refused = {{0, 4, 3, false, 100},  {8, 0, 3, false, 100},
                                         {8, 4, 2, false, 100},  {8, 4, 5, true, 100},
                                         {1, 65, 3, false, 100}, {255, 65535, 4, false, 100}};
    for (const Layout& layout : refused) {
        SCOPED_TRACE(testing::Message() << int{layout.channels} << " x " << layout.frames << " x "
                                        << int{layout.width});
        EXPECT_EQ(QELTBLE_SetActiveLayout(handle_, layout.channels, layout.frames, layout.width,
                                          layout.littleEndian, layout.rate),
                  -1);
        EXPECT_EQ(LastError(), error) << "a refusal leaves no error text";
        EXPECT_TRUE(SameChannels(Channels(), channels));
        const QELTBLE_DEVICE_INFORMATION now = Info();
        EXPECT_EQ(std::memcmp(&now, &info, sizeof info), 0);
    }
    // The ring holds 64 frames: 64 fits, and the stream is decoded in it.
    ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, 1, 64, 3, false, 256), 0);
    SwitchAmplifier({1, 64, 3, false, 256});
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &Received::OnFrame), 0);
    ASSERT_TRUE(WaitFor([] { return Data().Frames().size() >= 128; }));
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, nullptr), 0);
    ExpectSignal(Data().Frames(), 1);

    EXPECT_EQ(QELTBLE_SetActiveLayout(0, 1, 1, 3, false, 256), 1);
    EXPECT_EQ(LastError(), "Invalid device handle.");
}

TEST_F(ActiveLayoutTest, LegacyAmplifierTakesTheLayoutInItsOwnSampleFormat) {
    Open(kLegacySerial, ":legacy");
    EXPECT_EQ(QELTBLE_SetActiveLayout(handle_, 1, 65, 3, false, 100), -1);
    EXPECT_EQ(Channels().size(), 9u);
    // A 4-byte width is accepted and ignored: legacy samples have 3 bytes.
    ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, 2, 1, 4, true, 100), 0);
    const auto channels = Channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].channelType, 1);
    EXPECT_EQ(Info().numberOfAcquiredChannels, 4);
    EXPECT_EQ(Info().samplingRate, 100);
}

TEST_F(ActiveLayoutTest, LayoutChangesWhileStreamingAlsoFromTheDataCallback) {
    Open();
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &Received::OnFrame), 0);
    ASSERT_TRUE(WaitFor([] { return Data().CountOfWidth(3) >= 8; }));

    // The callback switches the host; the test the amplifier. Notifications
    // in between fit neither and are dropped; then 8 x 4 frames flow.
    const Layout eight{8, 4, 3, false, 256};
    Data().SwitchFromCallback(eight);
    ASSERT_TRUE(WaitFor([] { return Data().SwitchResult() != -99; }));
    EXPECT_EQ(Data().SwitchResult(), 0);
    SwitchAmplifier(eight);
    ASSERT_TRUE(WaitFor([] { return Data().CountOfWidth(10) >= 16; }));

    // Back to one channel, from this thread while the stream runs.
    ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, 1, 1, 3, false, 256), 0);
    SwitchAmplifier({1, 1, 3, false, 256});
    const size_t before = Data().CountOfWidth(3);
    ASSERT_TRUE(WaitFor([&] { return Data().CountOfWidth(3) >= before + 16; }));
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, nullptr), 0);

    // Each shape's frames, in order, carry consecutive samples of the signal;
    // the frames of a shape come in one run (the switch lands between two
    // notifications).
    std::vector<std::vector<Frame>> runs;
    for (const Frame& frame : Data().Frames()) {
        if (runs.empty() || runs.back().back().size() != frame.size()) {
            runs.emplace_back();
        }
        runs.back().push_back(frame);
    }
    ASSERT_EQ(runs.size(), 3u);
    ExpectSignal(runs[0], 1);
    ExpectSignal(runs[1], 8);
    EXPECT_EQ(runs[1].size() % 4, 0u) << "a notification is delivered whole";
    ExpectSignal(runs[2], 1);
}

TEST_F(ActiveLayoutTest, AChannelCountChangeKeepsFramesRateAndSampleFormat) {
    Open();
    ASSERT_EQ(QELTBLE_SetActiveLayout(handle_, 8, 4, 4, true, 500), 0);
    Qelt::BLE::IDevice& device =
        *Qelt::BLE::HandleManager::GetInstance().GetDeviceFromHandle(handle_);
    EXPECT_EQ(device.SetActiveChannelCount(0), -1);
    ASSERT_EQ(device.SetActiveChannelCount(2), 0);
    EXPECT_EQ(Channels().size(), 2u);
    EXPECT_EQ(Info().numberOfAcquiredChannels, 4);
    EXPECT_EQ(Info().samplingRate, 500);

    SwitchAmplifier({2, 4, 4, true, 500});
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &Received::OnFrame), 0);
    ASSERT_TRUE(WaitFor([] { return Data().Frames().size() >= 16; }));
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, nullptr), 0);
    ExpectSignal(Data().Frames(), 2);
}
