// The command channel end to end against the simulator: QELTBLE_SendFrame's
// round trip with status and payload, the caller's buffer and the length
// query, stale traffic discarded before the write, answers split over
// notifications, every way an answer can be lost or malformed, refused
// writes, a legacy amplifier, exchanges from several threads, and the data
// callable that keeps its subscription across exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommandScripts.h"
#include "DeviceTestSupport.h"
#include "Simulator.h"
#include "api/HandleManager.h"
#include "protocol/CommandFrame.h"
#include "qeltble.h"

using namespace QeltDeviceTest;
using namespace std::chrono_literals;
using QeltTest::Simulator;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kMalformed = "SendFrame: malformed response frame";
constexpr uint32_t kTimeoutMs = 2000;

// What one QELTBLE_SendFrame returned.
struct Exchange {
    int32_t code = -99;
    std::string error;
    uint8_t status = 0xEE;
    Bytes payload;
};

Bytes Counting(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return bytes;
}

class CommandChannelTest : public testing::Test {
protected:
    void TearDown() override { QELTBLE_Shutdown(); }

    void Open(std::vector<std::string> settings = {}, const char* serial = kNusSerial,
              const char* generation = ":nus") {
        UseShortTimings();
        std::vector<std::string> options = {"--amplifier", std::string(serial) + generation};
        for (const std::string& setting : settings) {
            options.insert(options.end(), {"--set", setting});
        }
        sim_ = std::make_unique<Simulator>(SimOptions(options));
        ASSERT_EQ(QELTBLE_OpenDevice(serial, &handle_), 0) << LastError();
    }

    Exchange Send(uint8_t command, const Bytes& payload, uint32_t timeoutMs = kTimeoutMs,
                  uint16_t capacity = 600) {
        Exchange result;
        result.payload.assign(capacity, 0);
        uint16_t length = capacity;
        result.code = QELTBLE_SendFrame(handle_, command, payload.data(),
                                        static_cast<uint16_t>(payload.size()), &result.status,
                                        result.payload.data(), &length, timeoutMs);
        result.payload.resize(result.code == 0 ? length : 0);
        result.error = result.code == 0 ? "" : LastError();
        return result;
    }

    void Script(uint8_t command, const Simulator::Config& script) {
        QeltTest::ScriptCommand(*sim_, kNusSerial, command, script);
    }

    std::unique_ptr<Simulator> sim_;
    QELTBLE_HANDLE handle_ = 0;
};

}  // namespace

TEST_F(CommandChannelTest, RoundTripDeliversStatusAndPayloadToTheCallersBuffer) {
    Open();
    // By default the amplifier acknowledges with status 0 and the request's
    // payload.
    const Exchange echo = Send(0x21, {0x0A, 0x0B, 0x0C});
    ASSERT_EQ(echo.code, 0) << echo.error;
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.payload, (Bytes{0x0A, 0x0B, 0x0C}));
    const auto log = QeltTest::CommandLog(*sim_, kNusSerial);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, 0x21);
    EXPECT_EQ(log[0].payload, (Bytes{0x0A, 0x0B, 0x0C}));

    const Bytes ten = Counting(10);
    Script(0x10, {{"status", "1"}, {"payload", QeltTest::Hex(ten)}});
    const Exchange scripted = Send(0x10, {});
    ASSERT_EQ(scripted.code, 0) << scripted.error;
    EXPECT_EQ(scripted.status, 1) << "a status other than 0 is not a failure";
    EXPECT_EQ(scripted.payload, ten);

    // A buffer of 4: the first 4 bytes, and 4 reported; nothing beyond.
    uint8_t status = 0;
    Bytes buffer(8, 0xCC);
    uint16_t length = 4;
    ASSERT_EQ(QELTBLE_SendFrame(handle_, 0x10, nullptr, 0, &status, buffer.data(), &length, 2000),
              0)
        << LastError();
    EXPECT_EQ(length, 4);
    EXPECT_EQ(buffer, (Bytes{ten[0], ten[1], ten[2], ten[3], 0xCC, 0xCC, 0xCC, 0xCC}));

    // The length query; without a length pointer no payload is delivered;
    // the status output may be null.
    length = 0;
    ASSERT_EQ(QELTBLE_SendFrame(handle_, 0x10, nullptr, 0, nullptr, nullptr, &length, 2000), 0);
    EXPECT_EQ(length, 10);
    buffer.assign(8, 0xCC);
    ASSERT_EQ(QELTBLE_SendFrame(handle_, 0x10, nullptr, 0, &status, buffer.data(), nullptr, 2000),
              0);
    EXPECT_EQ(buffer, Bytes(8, 0xCC));
    EXPECT_EQ(status, 1);

    // An empty response payload copies nothing and reports 0.
    Script(0x11, {{"payload", ""}});
    length = 8;
    buffer.assign(8, 0xCC);
    ASSERT_EQ(QELTBLE_SendFrame(handle_, 0x11, nullptr, 0, &status, buffer.data(), &length, 2000),
              0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, Bytes(8, 0xCC));

    // A null payload with a length sends that many zero bytes.
    ASSERT_EQ(QELTBLE_SendFrame(handle_, 0x21, nullptr, 3, &status, nullptr, nullptr, 2000), 0);
    EXPECT_EQ(QeltTest::CommandLog(*sim_, kNusSerial).back().payload, Bytes(3, 0));
}

TEST_F(CommandChannelTest, PayloadTooLargeIsRefusedBeforeAnythingIsSent) {
    Open();
    const Bytes big(513, 0x55);
    uint16_t length = 0;
    EXPECT_EQ(QELTBLE_SendFrame(handle_, 1, big.data(), 513, nullptr, nullptr, &length, 100), 4);
    EXPECT_EQ(LastError(), "SendFrame: payload too large");
    EXPECT_EQ(sim_->CallCount("StartNotify"), 0u);
    EXPECT_EQ(sim_->CallCount("WriteValue"), 0u);
    EXPECT_TRUE(QeltTest::CommandLog(*sim_, kNusSerial).empty());
}

TEST_F(CommandChannelTest, StaleTrafficIsDiscardedAndTheWriteFollowsAQuietWindow) {
    Open();
    // Notifications before the request: a late answer to another command and
    // bytes that are no frame at all, every 30 ms for a while after the
    // host starts listening.
    for (const Bytes& stale : {Bytes{}, Bytes{0x00, 0x13, 0x37}}) {
        SCOPED_TRACE(stale.size());
        QeltTest::ScriptStaleTraffic(*sim_, kNusSerial, 5, 30ms, stale);
        const Exchange exchange = Send(0x22, {1, 2});
        ASSERT_EQ(exchange.code, 0) << exchange.error;
        EXPECT_EQ(exchange.payload, (Bytes{1, 2}));
        EXPECT_GE(QeltTest::CommandLog(*sim_, kNusSerial).back().quiet, 60ms)
            << "the request must follow 60 ms without notifications";
    }
    // Traffic that never falls quiet (every 20 ms for 20 s) holds the
    // request back for about 600 ms, not until the traffic ends. What
    // arrives after the write may be taken for the answer, so only the
    // write is checked.
    QeltTest::ScriptStaleTraffic(*sim_, kNusSerial, 1000, 20ms, {0x00, 0x13, 0x37});
    const size_t logged = QeltTest::CommandLog(*sim_, kNusSerial).size();
    const auto start = std::chrono::steady_clock::now();
    Send(0x23, {3}, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the drain waited for silence";
    ASSERT_TRUE(WaitFor([&] { return QeltTest::CommandLog(*sim_, kNusSerial).size() > logged; }));
    EXPECT_EQ(QeltTest::CommandLog(*sim_, kNusSerial).back().command, 0x23);
}

TEST_F(CommandChannelTest, AnswersSplitOverNotificationsAreGathered) {
    // The smallest MTU: 20 bytes per notification, so the largest answer
    // comes in 26 notifications.
    Open({"mtu=23"});
    struct Case {
        const char* name;
        size_t payload;
        Simulator::Config script;
    };
    const std::vector<Case> cases = {
        {"two parts", 12, {{"parts", "2"}, {"gap-ms", "40"}}},
        {"three parts", 12, {{"parts", "3"}, {"gap-ms", "40"}}},
        {"one byte each", 6, {{"parts", "13"}}},
        {"largest answer", 512, {}},
        {"one notification", 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator::Config script = c.script;
        script["payload"] = QeltTest::Hex(Counting(c.payload));
        Script(0x30, script);
        const Exchange exchange = Send(0x30, {});
        ASSERT_EQ(exchange.code, 0) << exchange.error;
        EXPECT_EQ(exchange.payload, Counting(c.payload));
    }
}

TEST_F(CommandChannelTest, LostLateAndMalformedAnswersFailWithoutReachingTheNextExchange) {
    Open();
    struct Case {
        const char* name;
        Simulator::Config script;
        uint32_t timeoutMs;
        // How long the rest of a late answer may take to arrive.
        std::chrono::milliseconds settle{0};
    };
    const std::vector<Case> cases = {
        {"no answer", {{"no-answer", "yes"}}, 300},
        {"time-out 0", {{"latency-ms", "100"}}, 0, 1s},
        {"answer after the time-out", {{"latency-ms", "300"}}, 100, 1s},
        {"tail lost", {{"parts", "2"}, {"lose-tail", "yes"}}, 300},
        {"tail after the time-out", {{"parts", "2"}, {"gap-ms", "300"}}, 100, 1s},
        {"corrupt checksum", {{"corrupt-checksum", "yes"}}, kTimeoutMs},
        {"trailing bytes", {{"trailing", "00"}}, kTimeoutMs},
        {"split trailing bytes", {{"trailing", "0000"}, {"parts", "2"}}, kTimeoutMs},
        {"wrong start byte", {{"raw", "00F00000010000"}}, kTimeoutMs},
        {"length beyond 512", {{"raw", "F00201010000"}}, kTimeoutMs},
        {"cut short", {{"raw", "F000050100AABB"}}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script(0x40, c.script);
        const auto start = std::chrono::steady_clock::now();
        const Exchange failed = Send(0x40, {7, 7, 7}, c.timeoutMs);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(failed.code, 3);
        EXPECT_EQ(failed.error, kMalformed);
        EXPECT_EQ(failed.status, 0xEE) << "nothing is stored on failure";
        if (c.script.count("no-answer") || c.script.count("lose-tail")) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeoutMs));
        }
        // Whatever arrives late never reaches the next exchange, which gets
        // its own answer.
        std::this_thread::sleep_for(c.settle);
        const Exchange next = Send(0x41, {0x41});
        ASSERT_EQ(next.code, 0) << next.error;
        EXPECT_EQ(next.payload, Bytes{0x41});
    }
}

TEST_F(CommandChannelTest, BytesThatCannotStartAnAnswerEndTheWaitAtOnce) {
    Open();
    for (const char* raw : {"0001", "F00300"}) {
        SCOPED_TRACE(raw);
        Script(0x50, {{"raw", raw}});
        const auto start = std::chrono::steady_clock::now();
        const Exchange exchange = Send(0x50, {}, 60000);
        EXPECT_EQ(exchange.code, 3);
        EXPECT_EQ(exchange.error, kMalformed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for the time-out";
    }
}

TEST_F(CommandChannelTest, RefusedWritesReportTheLinksMessage) {
    Open({"mtu=23"});
    sim_->FailNextCall("WriteValue", "", "org.bluez.Error.Failed", "Not connected");
    EXPECT_EQ(Send(0x21, {1}).error, "Failed to write characteristic value: Not connected");
    // A request of 26 bytes does not fit a write command at MTU 23.
    const Exchange tooLong = Send(0x21, Bytes(20, 1));
    EXPECT_EQ(tooLong.code, 3);
    EXPECT_EQ(tooLong.error, "Failed to write characteristic value: Failed to initiate write");
    // Each exchange gave its subscription back.
    EXPECT_EQ(sim_->CallCount("StopNotify"), sim_->CallCount("StartNotify"));
    const Exchange fits = Send(0x21, Bytes(14, 1));
    ASSERT_EQ(fits.code, 0) << fits.error;
    EXPECT_EQ(fits.payload, Bytes(14, 1));
}

TEST_F(CommandChannelTest, LegacyAmplifierHasNoCommandChannel) {
    Open({}, kLegacySerial, ":legacy");
    uint8_t status = 0;
    EXPECT_EQ(QELTBLE_SendFrame(handle_, 1, nullptr, 0, &status, nullptr, nullptr, 100), 3);
    EXPECT_EQ(LastError(), "Could not find characteristic '6E400003-B5A3-F393-E0A9-E50E24DCCA9E'.");
    EXPECT_EQ(sim_->CallCount("WriteValue"), 0u);
}

TEST_F(CommandChannelTest, ExchangesFromSeveralThreadsRunOneAfterTheOther) {
    Open();
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &succeeded] {
            for (uint8_t i = 0; i < 3; ++i) {
                const Bytes payload{t, i};
                const Exchange exchange = Send(0x60, payload);
                if (exchange.code == 0 && exchange.payload == payload) {
                    ++succeeded;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), 12);
}

TEST_F(CommandChannelTest, TheDataCallableKeepsItsSubscriptionAcrossExchanges) {
    Open({"mtu=23"});
    Qelt::BLE::IDevice& device =
        *Qelt::BLE::HandleManager::GetInstance().GetDeviceFromHandle(handle_);
    std::mutex mutex;
    std::vector<Bytes> received;
    device.RegisterNusDataCallback([&](const uint8_t* data, uint32_t length) {
        std::lock_guard lock(mutex);
        received.emplace_back(data, data + length);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return received.size();
    };

    // The callable sees every notification of an exchange: a 30-byte answer
    // in two notifications.
    Script(0x70, {{"payload", QeltTest::Hex(Counting(30))}});
    const Exchange exchange = Send(0x70, {});
    ASSERT_EQ(exchange.code, 0) << exchange.error;
    EXPECT_EQ(exchange.payload, Counting(30));
    ASSERT_TRUE(WaitFor([&] { return count() == 2; }));

    // An answer that comes after its exchange ended still reaches the
    // callable: the exchange left its subscription in place.
    Script(0x71, {{"latency-ms", "200"}});
    EXPECT_EQ(Send(0x71, {0x71}, 20).code, 3);
    ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
    {
        std::lock_guard lock(mutex);
        qelt::ParsedResponse parsed;
        ASSERT_TRUE(qelt::ParseResponse(received.back().data(), received.back().size(), parsed));
        EXPECT_EQ(parsed.command, 0x71);
    }

    // Unregistered, the subscription ends.
    device.RegisterNusDataCallback(nullptr);
    EXPECT_EQ(sim_->CallCount("StopNotify"), 1u);
    EXPECT_EQ(Send(0x71, {0x71}, 20).code, 3);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 3u);
}

namespace {

// What an exchange tried from the data callback returned.
std::atomic<int> g_callbackExchange{-99};
std::mutex g_callbackErrorMutex;
std::string g_callbackError;

void ExchangeFromCallback(QELTBLE_HANDLE handle, const float* /*values*/, uint32_t /*width*/) {
    int expected = -99;
    if (!g_callbackExchange.compare_exchange_strong(expected, -98)) {
        return;
    }
    const int code = QELTBLE_SendFrame(handle, 0x21, nullptr, 0, nullptr, nullptr, nullptr, 100);
    {
        std::lock_guard lock(g_callbackErrorMutex);
        g_callbackError = QELTBLE_GetLastErrorText();
    }
    g_callbackExchange = code;
}

}  // namespace

TEST_F(CommandChannelTest, AnExchangeFromTheDataCallbackFailsInsteadOfWaitingForever) {
    Open();
    // Another thread keeps exchanging meanwhile.
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            EXPECT_EQ(Send(0x22, {1}).code, 0);
        }
    });
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &ExchangeFromCallback), 0);
    ASSERT_TRUE(WaitFor([] { return g_callbackExchange >= 0; }));
    done = true;
    other.join();
    EXPECT_EQ(g_callbackExchange.load(), 3);
    std::lock_guard lock(g_callbackErrorMutex);
    EXPECT_THAT(g_callbackError, testing::HasSubstr("from its own worker thread"));
}
