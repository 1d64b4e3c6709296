// The link limits BlueZ meets on a connection and the command channel of a
// simulated NUS amplifier, seen by a plain sd-bus client: the MTU property
// only while connected, notifications of at most MTU - 3 bytes, write
// commands that do not fit refused, write requests outstanding for a
// connection interval (InProgress meanwhile, an error when the link dies),
// the scripted answers, stale traffic, the request log, and the layout
// command that switches the sample stream.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "BusClient.h"
#include "CommandScripts.h"
#include "ConnectedAmplifier.h"
#include "FrameCrc.h"
#include "Simulator.h"

namespace QeltTest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kUartRx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kUartTx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kSamples = "b5211406-449f-4ba0-a651-b887924b81e8";
constexpr const char* kSmp = "da2e7828-fbce-4e01-ae9e-261174997c48";
constexpr const char* kSerial = "CD-2345.67.89";

// A frame: F0, length, command, [status,] payload, CRC.
Bytes Frame(uint8_t command, std::optional<uint8_t> status, const Bytes& payload) {
    Bytes frame{0xF0, static_cast<uint8_t>(payload.size() >> 8),
                static_cast<uint8_t>(payload.size()), command};
    if (status) {
        frame.push_back(*status);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc(frame.data() + 1, frame.size() - 1);
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc));
    return frame;
}

Bytes Request(uint8_t command, const Bytes& payload) {
    return Frame(command, std::nullopt, payload);
}

Bytes Concatenated(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A WriteValue in flight, answered while the client pumps the bus.
struct AsyncWrite {
    static int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* self = static_cast<AsyncWrite*>(userdata);
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        self->result = CallResult{error == nullptr, error ? error->name : "",
                                  error && error->message ? error->message : ""};
        self->done = true;
        return 0;
    }
    AsyncWrite(BusClient& client, const std::string& path, const Bytes& value, const char* type) {
        sd_bus_message* call = nullptr;
        sd_bus_message_new_method_call(client.Bus(), &call, "org.bluez", path.c_str(), kChar,
                                       "WriteValue");
        sd_bus_message_append_array(call, 'y', value.data(), value.size());
        sd_bus_message_append(call, "a{sv}", 1, "type", "s", type);
        sd_bus_call_async(client.Bus(), &slot, call, &AsyncWrite::OnReply, this, 10'000'000);
        sd_bus_message_unref(call);
    }
    ~AsyncWrite() { sd_bus_slot_unref(slot); }
    sd_bus_slot* slot = nullptr;
    bool done = false;
    CallResult result;
};

struct NusAmplifier : Connected {
    explicit NusAmplifier(const std::vector<std::string>& settings = {})
        : Connected(Options(settings), kSerial) {
        EXPECT_TRUE(Connect().ok);
        EXPECT_TRUE(WaitResolved());
        EXPECT_TRUE(client.Call(Char(kUartTx), kChar, "StartNotify").ok);
        client.ClearSignals();
    }
    static std::vector<std::string> Options(const std::vector<std::string>& settings) {
        std::vector<std::string> options = {"--no-default-devices",
                                            "--scan-interval-ms",
                                            "50",
                                            "--disconnect-delay-ms",
                                            "50",
                                            "--amplifier",
                                            std::string(kSerial) + ":nus"};
        for (const std::string& setting : settings) {
            options.insert(options.end(), {"--set", setting});
        }
        return options;
    }
    // The notifications of one answer, once `bytes` have arrived.
    std::vector<Bytes> Answer(size_t bytes, std::chrono::milliseconds limit = 5s) {
        client.WaitFor([&] { return Concatenated(Notified(kUartTx)).size() >= bytes; }, limit);
        return Notified(kUartTx);
    }
};

}  // namespace

TEST(SimCommandChannel, MtuExistsOnlyWhileConnectedAndLimitsPackets) {
    NusAmplifier amp({"mtu=23"});
    const std::string tx = amp.Char(kUartTx);
    EXPECT_EQ(amp.client.PropertySignature(tx, kChar, "MTU"), "q");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint16_t mtu = 0;
    ASSERT_GE(sd_bus_get_property_trivial(amp.client.Bus(), "org.bluez", tx.c_str(), kChar, "MTU",
                                          &error, 'q', &mtu),
              0);
    EXPECT_EQ(mtu, 23);

    // An answer of 30 payload bytes (37 in all) comes in 20-byte packets.
    const Bytes payload(30, 0x3C);
    ASSERT_TRUE(amp.Write(kUartRx, Request(0x21, payload), "request").ok);
    const std::vector<Bytes> parts = amp.Answer(37);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size(), 20u);
    EXPECT_EQ(Concatenated(parts), Frame(0x21, 0, payload));

    // A write command must fit one packet; a write request becomes a long
    // write.
    const CallResult tooLong = amp.Write(kUartRx, Bytes(21, 0), "command");
    EXPECT_EQ(tooLong.errorName, "org.bluez.Error.Failed");
    EXPECT_EQ(tooLong.errorMessage, "Failed to initiate write");
    EXPECT_TRUE(amp.Write(kUartRx, Bytes(20, 0), "command").ok);
    EXPECT_TRUE(amp.Write(kUartRx, Bytes(100, 0), "request").ok);

    // Disconnected: the property is gone, without a signal.
    amp.client.ClearSignals();
    ASSERT_TRUE(amp.client.Call(amp.path, kDevice, "Disconnect").ok);
    ASSERT_TRUE(amp.client.WaitFor(
        [&] { return amp.client.GetBool(amp.path, kDevice, "Connected") == false; }));
    EXPECT_EQ(amp.client.PropertySignature(tx, kChar, "MTU"), "");
    const int r = sd_bus_get_property_trivial(amp.client.Bus(), "org.bluez", tx.c_str(), kChar,
                                              "MTU", &error, 'q', &mtu);
    EXPECT_LT(r, 0);
    EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_STREQ(error.message, "No such property 'MTU'");
    sd_bus_error_free(&error);
    for (const auto& signal : amp.client.SignalsOf("PropertiesChanged", tx)) {
        for (const std::string& name : signal.names) {
            EXPECT_NE(name, "MTU");
            EXPECT_NE(name, "-MTU");
        }
    }
    // Back on a new connection, with the MTU it settles on.
    amp.sim.ConfigureAmplifier(kSerial, {{"mtu", "517"}});
    ASSERT_TRUE(amp.Connect().ok);
    ASSERT_TRUE(amp.WaitResolved());
    ASSERT_GE(sd_bus_get_property_trivial(amp.client.Bus(), "org.bluez", tx.c_str(), kChar, "MTU",
                                          &error, 'q', &mtu),
              0);
    EXPECT_EQ(mtu, 517);
}

TEST(SimCommandChannel, WriteRequestsStayOutstandingForAConnectionInterval) {
    NusAmplifier amp({"connection-interval-ms=200"});
    const std::string rx = amp.Char(kUartRx);
    const auto start = std::chrono::steady_clock::now();
    AsyncWrite first(amp.client, rx, Request(0x21, {1}), "request");
    // While it is outstanding, every write to the same characteristic fails;
    // other characteristics are not held up.
    AsyncWrite second(amp.client, rx, Request(0x21, {2}), "request");
    AsyncWrite command(amp.client, rx, Request(0x21, {3}), "command");
    ASSERT_TRUE(amp.client.WaitFor([&] { return second.done && command.done; }));
    EXPECT_EQ(second.result.errorName, "org.bluez.Error.InProgress");
    EXPECT_EQ(second.result.errorMessage, "In Progress");
    EXPECT_EQ(command.result.errorName, "org.bluez.Error.InProgress");
    EXPECT_TRUE(amp.Write(kSmp, {0x00}, "command").ok);
    ASSERT_TRUE(amp.client.WaitFor([&] { return first.done; }));
    EXPECT_TRUE(first.result.ok) << first.result.errorName;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The request reached the amplifier at once; only its response waited.
    EXPECT_EQ(CommandLog(amp.sim, kSerial).size(), 1u);
    // Afterwards writes go through again; write commands never wait.
    EXPECT_TRUE(amp.Write(kUartRx, Request(0x21, {4}), "command").ok);
    EXPECT_TRUE(amp.Write(kUartRx, Request(0x21, {5}), "command").ok);
    EXPECT_EQ(CommandLog(amp.sim, kSerial).size(), 3u);

    // A request that dies with its link gets the ATT layer's error.
    AsyncWrite lost(amp.client, rx, Request(0x21, {6}), "request");
    // The write and the power switch travel on different connections: switch
    // off only once the request has reached the amplifier.
    ASSERT_TRUE(amp.client.WaitFor([&] { return CommandLog(amp.sim, kSerial).size() == 4u; }));
    amp.sim.SetAmplifierPower(kSerial, false);
    ASSERT_TRUE(amp.client.WaitFor([&] { return lost.done; }));
    EXPECT_EQ(lost.result.errorName, "org.bluez.Error.Failed");
    EXPECT_EQ(lost.result.errorMessage, "Operation failed with ATT error: 0x0e");
}

TEST(SimCommandChannel, ScriptedAnswersStaleTrafficAndTheLog) {
    NusAmplifier amp;
    struct Case {
        const char* name;
        Simulator::Config script;
        Bytes expected;  // all bytes of the answer
        size_t parts;
    };
    const Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes corrupt = Frame(0x31, 0, {0xAA});
    corrupt.back() ^= 0xFF;
    Bytes trailing = Frame(0x31, 0, {0xAA});
    trailing.push_back(0x77);
    const Bytes threeParts = Frame(0x31, 2, ten);
    const Bytes plain = Frame(0x31, 0, ten);
    const std::vector<Case> cases = {
        {"status and payload", {{"status", "2"}, {"payload", Hex(ten)}}, Frame(0x31, 2, ten), 1},
        {"corrupt checksum", {{"corrupt-checksum", "yes"}}, corrupt, 1},
        {"trailing bytes", {{"trailing", "77"}}, trailing, 1},
        {"raw bytes", {{"raw", "00F0"}}, Bytes{0x00, 0xF0}, 1},
        {"three parts",
         {{"status", "2"}, {"payload", Hex(ten)}, {"parts", "3"}, {"gap-ms", "30"}},
         threeParts,
         3},
        {"tail lost",
         {{"payload", Hex(ten)}, {"parts", "3"}, {"lose-tail", "yes"}},
         Bytes(plain.begin(), plain.begin() + 12),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptCommand(amp.sim, kSerial, 0x31, c.script);
        amp.client.ClearSignals();
        ASSERT_TRUE(amp.Write(kUartRx, Request(0x31, {0xAA}), "command").ok);
        const std::vector<Bytes> parts = amp.Answer(c.expected.size());
        amp.client.Pump(80ms);
        EXPECT_EQ(amp.Notified(kUartTx).size(), c.parts);
        EXPECT_EQ(Concatenated(amp.Notified(kUartTx)), c.expected);
    }

    // No answer; a latency.
    ScriptCommand(amp.sim, kSerial, 0x32, {{"no-answer", "yes"}});
    ScriptCommand(amp.sim, kSerial, 0x33, {{"latency-ms", "150"}});
    amp.client.ClearSignals();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(amp.Write(kUartRx, Request(0x32, {}), "command").ok);
    ASSERT_TRUE(amp.Write(kUartRx, Request(0x33, {}), "command").ok);
    ASSERT_EQ(amp.Answer(7).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(Concatenated(amp.Notified(kUartTx)), Frame(0x33, 0, {}));
    ClearCommandScripts(amp.sim, kSerial);
    EXPECT_THROW(ScriptCommand(amp.sim, kSerial, 0x34, {{"parts", "0"}}), std::runtime_error);
    EXPECT_THROW(ScriptCommand(amp.sim, kSerial, 0x34, {{"bogus", "1"}}), std::runtime_error);

    // Stale traffic follows each enabling of the notifications; the log
    // tells the quiet time before each request.
    ScriptStaleTraffic(amp.sim, kSerial, 3, 20ms, {0x13, 0x37});
    const std::string tx = amp.Char(kUartTx);
    ASSERT_TRUE(amp.client.Call(tx, kChar, "StopNotify").ok);
    amp.client.ClearSignals();
    ASSERT_TRUE(amp.client.Call(tx, kChar, "StartNotify").ok);
    ASSERT_TRUE(amp.client.WaitFor([&] { return amp.Notified(kUartTx).size() == 3; }));
    EXPECT_EQ(amp.Notified(kUartTx).front(), (Bytes{0x13, 0x37}));
    amp.client.Pump(100ms);
    ASSERT_TRUE(amp.Write(kUartRx, Request(0x35, {}), "command").ok);
    const auto log = CommandLog(amp.sim, kSerial);
    ASSERT_EQ(log.size(), cases.size() + 3);
    EXPECT_EQ(log.back().command, 0x35);
    EXPECT_GE(log.back().quiet, 100ms);
}

TEST(SimCommandChannel, TheLayoutCommandSwitchesTheSampleStream) {
    NusAmplifier amp({"mtu=100"});
    struct Case {
        Bytes request;
        uint8_t status;
    };
    // 8 channels x 4 frames x 3 bytes, big-endian, 250 Hz: 96 bytes fit 97.
    const Bytes eight{8, 0, 4, 3, 0, 0, 250};
    // 4 x 4 x 4 = 64; 9 x 4 x 3 = 108 does not fit the link; malformed ones.
    const std::vector<Case> cases = {
        {eight, 0},
        {{9, 0, 4, 3, 0, 0, 0}, 1},
        {{0, 0, 1, 3, 0, 0, 0}, 1},
        {{1, 0, 65, 3, 0, 0, 0}, 1},
        {{1, 0, 1, 2, 0, 0, 0}, 1},
        {{1, 0, 1, 3, 2, 0, 0}, 1},
        {{1, 0, 1, 3}, 1},
    };
    for (const Case& c : cases) {
        amp.client.ClearSignals();
        ASSERT_TRUE(amp.Write(kUartRx, Request(0x4C, c.request), "command").ok);
        const Bytes expected = Frame(0x4C, c.status, c.status == 0 ? c.request : Bytes{});
        EXPECT_EQ(Concatenated(amp.Answer(expected.size())), expected);
    }
    // The stream now carries 8 channels in 4 frames.
    const std::string samples = amp.Char(kSamples);
    amp.client.ClearSignals();
    ASSERT_TRUE(amp.client.Call(samples, kChar, "StartNotify").ok);
    ASSERT_TRUE(amp.client.WaitFor([&] { return amp.Notified(kSamples).size() >= 2; }));
    const std::vector<Bytes> values = amp.Notified(kSamples);
    EXPECT_EQ(values[0].size(), 96u);
    // Sample 1 of channel 2 (frame 1, slot 9): ((2000 + 5) mod 65536) - 32768.
    const int32_t value =
        static_cast<int32_t>((values[0][27] << 16) | (values[0][28] << 8) | values[0][29]) -
        (values[0][27] & 0x80 ? (1 << 24) : 0);
    EXPECT_EQ(value, 2005 - 32768);
}

}  // namespace QeltTest
