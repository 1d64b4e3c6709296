// Sample streaming of the simulated amplifiers: the documented signal and
// counter, both sample formats of the NUS generation, the rate, battery
// notifications, stream faults, power loss during a stream, and flooding.
#include <gtest/gtest.h>

#include "BusClient.h"
#include "ConnectedAmplifier.h"
#include "Simulator.h"

namespace QeltTest {
namespace {

constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kSamples = "b5211406-449f-4ba0-a651-b887924b81e8";
constexpr const char* kBattery = "00002a19-0000-1000-8000-00805f9b34fb";

// The signal as the simulator's README documents it.
int32_t Expected(uint16_t channel, uint64_t sampleIndex) {
    // For channel 1 and sample 0: (1000 + 0) % 65536 - 32768 = -31768. Each channel steps by 2 *
    // channel + 1 per sample and wraps every 65536 steps.
    return static_cast<int32_t>((1000u * channel + (2u * channel + 1) * sampleIndex) % 65536) -
           32768;
}

// Reads sample slot `slot`, counted in whole samples of `width` bytes, from either byte order.
int32_t Decode(const Bytes& payload, size_t slot, size_t width, bool littleEndian) {
    uint32_t value = 0;
    for (size_t k = 0; k < width; ++k) {
        const uint32_t byte = payload[slot * width + k];
        value |= littleEndian ? byte << (8 * k) : byte << (8 * (width - 1 - k));
    }
    // A 3-byte sample is sign-extended from bit 23. For example, 0xFF83E8 becomes 0xFFFF83E8,
    // which is -31768.
    if (width == 3 && (value & 0x800000)) {
        value |= 0xFF000000u;
    }
    return static_cast<int32_t>(value);
}

struct Streaming : Connected {
    Streaming(const std::vector<std::string>& options, const std::string& serial)
        : Connected(options, serial) {
        EXPECT_TRUE(Connect().ok);
        EXPECT_TRUE(WaitResolved());
        samples = Char(kSamples);
        // Signals are cleared after connecting so that Received starts empty.
        client.ClearSignals();
    }
    void Start() { ASSERT_TRUE(client.Call(samples, kChar, "StartNotify").ok); }
    // Only PropertiesChanged signals of the samples characteristic that carry a Value count as
    // notifications.
    std::vector<Bytes> Received() {
        std::vector<Bytes> values;
        for (const auto& signal : client.SignalsOf("PropertiesChanged", samples)) {
            if (signal.bytes.count("Value")) {
                values.push_back(signal.bytes.at("Value"));
            }
        }
        return values;
    }
    bool WaitCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return client.WaitFor([&] { return Received().size() >= count; }, limit);
    }
    std::string samples;
};

TEST(SimStream, LegacySamplesFollowTheDocumentedSignal) {
    // Channels 1 and 2 carry the signal, channel 3 counts notifications.
    Streaming amp(
        {"--scan-interval-ms", "50", "--amplifier", "ZZ-0000.00.10", "--set", "channels=3", "--set",
         "channel-types=1,1,5", "--set", "frames-per-notification=2", "--set", "sampling-rate=500"},
        "ZZ-0000.00.10");
    amp.Start();
    ASSERT_TRUE(amp.WaitCount(20));
    const auto received = amp.Received();
    for (size_t n = 0; n < received.size(); ++n) {
        const Bytes& payload = received[n];
        // Layout: frame 0 = channels 1, 2, 3; frame 1 = channels 1, 2.
        ASSERT_EQ(payload.size(), 15u);
        // Slot 2, channel 3 of frame 0, holds the counter, which reads n + 1 for the n-th
        // notification, so it starts at 1. Each notification advances the sample index by two
        // frames: 2n and 2n + 1.
        EXPECT_EQ(Decode(payload, 2, 3, false), static_cast<int32_t>(n + 1)) << n;
        EXPECT_EQ(Decode(payload, 0, 3, false), Expected(1, 2 * n)) << n;
        EXPECT_EQ(Decode(payload, 1, 3, false), Expected(2, 2 * n)) << n;
        EXPECT_EQ(Decode(payload, 3, 3, false), Expected(1, 2 * n + 1)) << n;
        EXPECT_EQ(Decode(payload, 4, 3, false), Expected(2, 2 * n + 1)) << n;
    }
    // Negative values are 24-bit two's complement: channel 1 starts at -31768.
    EXPECT_EQ(Decode(received[0], 0, 3, false), -31768);
}

TEST(SimStream, NusSampleFormats) {
    struct Case {
        const char* width;
        const char* order;
    };
    for (const Case c :
         {Case{"3", "big"}, Case{"3", "little"}, Case{"4", "big"}, Case{"4", "little"}}) {
        // Each case starts its own simulator, so one format's state cannot carry into the next.
        Streaming amp({"--scan-interval-ms", "50", "--amplifier", "ZZ-0000.00.11:nus"},
                      "ZZ-0000.00.11");
        // The layout the host switched the amplifier to, told to the simulator.
        amp.sim.ConfigureAmplifier("ZZ-0000.00.11", {{"channels", "2"},
                                                     {"frames-per-notification", "3"},
                                                     {"bytes-per-sample", c.width},
                                                     {"byte-order", c.order},
                                                     {"sampling-rate", "600"}});
        // The layout is set before notifications start, so every notification uses it.
        amp.Start();
        ASSERT_TRUE(amp.WaitCount(5));
        const size_t width = std::stoul(c.width);
        const bool little = std::string(c.order) == "little";
        const auto received = amp.Received();
        for (size_t n = 0; n < received.size(); ++n) {
            // There are 3 frames of 2 channels with `width` bytes each, so 4-byte little-endian
            // gives 24 bytes.
            ASSERT_EQ(received[n].size(), 3 * 2 * width);
            for (size_t frame = 0; frame < 3; ++frame) {
                for (uint16_t channel = 1; channel <= 2; ++channel) {
                    // Frame 2, channel 2 is slot 5. Its sample index is 3n + frame, three frames
                    // per notification.
                    EXPECT_EQ(Decode(received[n], frame * 2 + channel - 1, width, little),
                              Expected(channel, 3 * n + frame))
                        << c.width << c.order << " n=" << n;
                }
            }
        }
    }
}

TEST(SimStream, RateAndBatteryWhileStreaming) {
    Streaming amp(
        {"--scan-interval-ms", "50", "--battery-interval-ms", "100", "--amplifier", "ZZ-0000.00.12",
         "--set", "sampling-rate=400", "--set", "frames-per-notification=4", "--set", "battery=55"},
        "ZZ-0000.00.12");
    // Battery notifications are started before samples to show they are tied to the stream and not
    // to this subscription.
    const std::string battery = amp.Char(kBattery);
    ASSERT_TRUE(amp.client.Call(battery, kChar, "StartNotify").ok);
    const auto levels = [&] {
        std::vector<Bytes> values;
        for (const auto& signal : amp.client.SignalsOf("PropertiesChanged", battery)) {
            if (signal.bytes.count("Value")) {
                values.push_back(signal.bytes.at("Value"));
            }
        }
        return values;
    };
    // No stream, no battery notifications.
    amp.client.Pump(std::chrono::milliseconds(300));
    EXPECT_TRUE(levels().empty());

    amp.Start();
    const auto start = std::chrono::steady_clock::now();
    amp.client.Pump(std::chrono::milliseconds(1000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 100 notifications a second; never ahead of the schedule.
    const double count = static_cast<double>(amp.Received().size());
    // 400 samples per second at 4 frames each gives 100 notifications a second. Up to 2 extra are
    // tolerated above the schedule, and half the rate is the floor below it.
    EXPECT_LE(count, 100 * seconds + 2);
    EXPECT_GE(count, 50 * seconds);
    ASSERT_FALSE(levels().empty());
    // The battery level is the single byte from "battery=55".
    EXPECT_EQ(levels().front(), Bytes{55});
    EXPECT_GT(amp.sim.Counters().at("notifications:ZZ-0000.00.12"), 0u);

    // StopNotify ends the stream.
    ASSERT_TRUE(amp.client.Call(amp.samples, kChar, "StopNotify").ok);
    // The first pump lets notifications already under way arrive before the signals are cleared,
    // so only later ones could fail the check.
    amp.client.Pump(std::chrono::milliseconds(50));
    amp.client.ClearSignals();
    amp.client.Pump(std::chrono::milliseconds(200));
    EXPECT_TRUE(amp.Received().empty());
}

TEST(SimStream, CounterFaultsAndWrongLength) {
    Streaming amp(
        {"--scan-interval-ms", "50", "--amplifier", "ZZ-0000.00.13", "--set", "channels=2", "--set",
         "channel-types=1,5", "--set", "frames-per-notification=1", "--set", "sampling-rate=100"},
        "ZZ-0000.00.13");
    amp.Start();
    ASSERT_TRUE(amp.WaitCount(3));
    // Dropping 2 notifications shows up as a counter step of 3. A repeat shows up as 0, and
    // stepping back 3 as -3.
    amp.sim.DropNotifications("ZZ-0000.00.13", 2);
    ASSERT_TRUE(amp.WaitCount(6));
    amp.sim.RepeatCounter("ZZ-0000.00.13");
    ASSERT_TRUE(amp.WaitCount(9));
    amp.sim.StepBackCounter("ZZ-0000.00.13", 3);
    ASSERT_TRUE(amp.WaitCount(12));
    amp.sim.SendWrongLengthPayload("ZZ-0000.00.13");
    ASSERT_TRUE(amp.WaitCount(15));

    std::vector<int32_t> counters;
    size_t shortPayloads = 0;
    for (const Bytes& payload : amp.Received()) {
        // The normal payload is 2 channels of 3 bytes, 6 bytes in all. The wrong-length one is 5
        // bytes and is left out of the counters.
        if (payload.size() != 6) {
            EXPECT_EQ(payload.size(), 5u);
            ++shortPayloads;
            continue;
        }
        counters.push_back(Decode(payload, 1, 3, false));
    }
    EXPECT_EQ(shortPayloads, 1u);
    size_t gaps = 0;
    size_t repeats = 0;
    size_t stepsBack = 0;
    for (size_t i = 1; i < counters.size(); ++i) {
        const int32_t step = counters[i] - counters[i - 1];
        gaps += step == 3;
        repeats += step == 0;
        stepsBack += step == -3;
        // A step of 2 is also accepted. The short payload is left out of counters, so the values
        // on either side of it are compared directly.
        EXPECT_TRUE(step == 1 || step == 3 || step == 0 || step == -3 || step == 2) << step;
    }
    EXPECT_EQ(gaps, 1u);
    EXPECT_EQ(repeats, 1u);
    EXPECT_EQ(stepsBack, 1u);
    EXPECT_EQ(amp.sim.Counters().at("dropped:ZZ-0000.00.13"), 2u);
}

TEST(SimStream, CounterStartsWhereAskedAndWrapsBelowTwoToTheTwentyThird) {
    // 8388604 is 2^23 - 4, so the counter reaches 8388607, the largest positive 24-bit value,
    // after three steps. That value never sets bit 23 in Decode.
    Streaming amp({"--scan-interval-ms", "50", "--amplifier", "ZZ-0000.00.15", "--set",
                   "channels=2", "--set", "channel-types=1,5", "--set", "frames-per-notification=1",
                   "--set", "sampling-rate=200", "--set", "counter-start=8388604"},
                  "ZZ-0000.00.15");
    amp.Start();
    ASSERT_TRUE(amp.WaitCount(8));
    std::vector<int32_t> counters;
    for (const Bytes& payload : amp.Received()) {
        counters.push_back(Decode(payload, 1, 3, false));
    }
    // Only the first eight are compared. WaitCount guarantees at least eight, and more may have
    // arrived.
    counters.resize(8);
    // After 8388607 the counter goes on at 1, not 0 and not 2^23.
    EXPECT_EQ(counters, (std::vector<int32_t>{8388604, 8388605, 8388606, 8388607, 1, 2, 3, 4}));
}

TEST(SimStream, SwitchedOffDuringAStream) {
    Streaming amp({"--scan-interval-ms", "50", "--disconnect-delay-ms", "100", "--amplifier",
                   "ZZ-0000.00.14"},
                  "ZZ-0000.00.14");
    amp.Start();
    ASSERT_TRUE(amp.WaitCount(2));
    // The amplifier is off for 600 ms. Then the link drops after the disconnect delay.
    amp.sim.PowerCycle("ZZ-0000.00.14", std::chrono::milliseconds(600));
    ASSERT_TRUE(amp.client.WaitFor(
        [&] { return amp.client.GetBool(amp.path, "org.bluez.Device1", "Connected") == false; }));
    amp.client.Pump(std::chrono::milliseconds(50));
    amp.client.ClearSignals();
    // Signals are cleared after a short pump, so any notification in the second window would have
    // been sent after the link dropped.
    amp.client.Pump(std::chrono::milliseconds(150));
    EXPECT_TRUE(amp.Received().empty());
    // The object stays; a Connect waits for the amplifier and succeeds when
    // it is back. The notify session is registered again and streams anew.
    EXPECT_EQ(amp.client.ManagedObjects().count(amp.path), 1u);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(amp.Connect().ok);
    // Connect blocks until the amplifier is back, which takes at least 200 ms of the 600 ms power
    // cycle.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    ASSERT_TRUE(amp.WaitResolved());
    ASSERT_TRUE(amp.WaitCount(2));
    EXPECT_EQ(amp.client.GetBool(amp.samples, kChar, "Notifying"), true);
}

TEST(SimStream, FloodSendsAsFastAsTheBusTakes) {
    Streaming amp({"--scan-interval-ms", "50", "--amplifier", "ZZ-0000.00.15"}, "ZZ-0000.00.15");
    amp.Start();
    ASSERT_TRUE(amp.WaitCount(1));
    // A flood of 0 notifications is refused.
    EXPECT_THROW(amp.sim.Flood("ZZ-0000.00.15", 0, std::chrono::milliseconds(0)),
                 std::runtime_error);
    amp.client.ClearSignals();
    amp.sim.Flood("ZZ-0000.00.15", 3000, std::chrono::milliseconds(0));
    ASSERT_TRUE(amp.WaitCount(3000, std::chrono::seconds(20)));
    ASSERT_TRUE(amp.client.WaitFor([&] {
        const auto counters = amp.sim.Counters();
        return counters.count("floods-finished:ZZ-0000.00.15") != 0;
    }));
    // The flood counter records exactly the 3000 notifications asked for, once the finished
    // counter shows the flood is done.
    EXPECT_EQ(amp.sim.Counters().at("flood:ZZ-0000.00.15"), 3000u);
    // Counters (the default layout's slot 8) run on without gaps.
    const auto received = amp.Received();
    for (size_t i = 1; i < received.size(); ++i) {
        const int32_t step =
            Decode(received[i], 8, 3, false) - Decode(received[i - 1], 8, 3, false);
        // The flood uses the same counter as the regular stream, so every received notification,
        // flooded or not, steps by exactly 1.
        ASSERT_EQ(step, 1) << i;
    }
}

}  // namespace
}  // namespace QeltTest
