// What a device's callbacks may not do to their own device, against the
// simulator: closing it, shutting the library down, or registering callbacks
// from a data callback fail at once with an error and change nothing (no
// hang, no abort), from the per-frame and the batched data callbacks (bus
// thread) and from both connection-state reports (bus thread, reconnect
// thread); closing another device from a callback works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

constexpr const char* kOtherLegacySerial = "AB-1234.56.79";
constexpr const char* kCloseRefused = "A device cannot be closed from one of its own callbacks.";
constexpr const char* kRegisterRefused =
    "A device's callbacks cannot be registered from one of its own data callbacks.";

// One call made from inside a callback: its result, the error text, and the
// handle variable afterwards.
struct Outcome {
    int32_t result = 0;
    std::string text;
    QELTBLE_HANDLE handleAfter = 0;
};

// What the callbacks did and saw. Each misuse is tried once, by the first
// callback that gets to it.
class Misuse {
public:
    static Misuse& Get() {
        // Never destroyed: a late callback may still run while the process
        // exits.
        static Misuse* instance = new Misuse;
        return *instance;
    }

    // Closes `handle` from inside the callback, records the outcome under
    // `name`.
    void CloseOnce(const std::string& name, QELTBLE_HANDLE handle) {
        if (!Claim(name)) {
            return;
        }
        QELTBLE_HANDLE variable = handle;
        const int32_t result = QELTBLE_CloseDevice(&variable);
        Record(name, {result, QELTBLE_GetLastErrorText(), variable});
    }
    void ShutdownOnce(const std::string& name) {
        if (Claim(name)) {
            const int32_t result = QELTBLE_Shutdown();
            Record(name, {result, QELTBLE_GetLastErrorText(), 0});
        }
    }
    void RegisterOnce(const std::string& name, QELTBLE_HANDLE handle,
                      QELTBLE_CONNECTION_STATE_CALLBACK callback) {
        if (Claim(name)) {
            const int32_t result = QELTBLE_RegisterConnectionStateCallback(handle, callback);
            Record(name, {result, QELTBLE_GetLastErrorText(), handle});
        }
    }

    bool Has(const std::string& name) {
        std::lock_guard lock(mutex_);
        return outcomes_.count(name) != 0;
    }
    Outcome Of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return outcomes_.at(name);
    }

    void Frame(QELTBLE_HANDLE handle, uint32_t count = 1) {
        std::lock_guard lock(mutex_);
        frames_[handle] += count;
    }
    size_t Frames(QELTBLE_HANDLE handle) {
        std::lock_guard lock(mutex_);
        return frames_[handle];
    }
    void State(uint32_t state) {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    std::vector<uint32_t> States() {
        std::lock_guard lock(mutex_);
        return states_;
    }

    // The handle a callback closes besides its own (the other device).
    QELTBLE_HANDLE other = 0;

private:
    bool Claim(const std::string& name) {
        std::lock_guard lock(mutex_);
        return claimed_.insert({name, true}).second;
    }
    void Record(const std::string& name, Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_[name] = std::move(outcome);
    }

    std::mutex mutex_;
    std::map<std::string, bool> claimed_;
    std::map<std::string, Outcome> outcomes_;
    std::map<QELTBLE_HANDLE, size_t> frames_;
    std::vector<uint32_t> states_;
};

Misuse& Tried() {
    return Misuse::Get();
}

void IgnoreState(QELTBLE_HANDLE, uint32_t) {}

void OnFrameMisusing(QELTBLE_HANDLE handle, const float*, uint32_t) {
    Tried().Frame(handle);
    if (Tried().Frames(handle) < 8) {
        return;
    }
    Tried().CloseOnce("close", handle);
    Tried().ShutdownOnce("shutdown");
    Tried().RegisterOnce("register", handle, &IgnoreState);
}

void OnBatchMisusing(QELTBLE_HANDLE handle, const float*, uint32_t frames, uint32_t) {
    Tried().Frame(handle, frames);
    Tried().CloseOnce("close", handle);
}

void OnStateMisusing(QELTBLE_HANDLE handle, uint32_t state) {
    Tried().State(state);
    Tried().CloseOnce(state == QELTBLE_STATE_DISCONNECTED ? "close on loss" : "close on recovery",
                      handle);
}

void OnFrameClosingTheOther(QELTBLE_HANDLE handle, const float*, uint32_t) {
    Tried().Frame(handle);
    if (Tried().Frames(handle) >= 8) {
        Tried().CloseOnce("close other", Tried().other);
    }
}

void OnFrameCounting(QELTBLE_HANDLE handle, const float*, uint32_t) {
    Tried().Frame(handle);
}

void ExpectRefused(const std::string& name, QELTBLE_HANDLE handle, const char* text) {
    ASSERT_TRUE(WaitFor([&] { return Tried().Has(name); })) << name << " was not tried";
    const Outcome outcome = Tried().Of(name);
    EXPECT_EQ(outcome.result, QELTBLE_ERROR_GENERAL) << name;
    EXPECT_EQ(outcome.text, text) << name;
    EXPECT_EQ(outcome.handleAfter, handle) << name << ": the handle was taken away";
}

class CallbackMisuse : public testing::Test {
protected:
    void TearDown() override { QELTBLE_Shutdown(); }

    QELTBLE_HANDLE Open(std::vector<std::string> options, const char* serial = kLegacySerial) {
        UseShortTimings();
        if (!sim_) {
            sim_ = std::make_unique<Simulator>(SimOptions(std::move(options)));
        }
        QELTBLE_HANDLE handle = 0;
        EXPECT_EQ(QELTBLE_OpenDevice(serial, &handle), 0) << LastError();
        return handle;
    }

    // The device is still open and streams on.
    void ExpectStillStreaming(QELTBLE_HANDLE handle) {
        QELTBLE_DEVICE_INFORMATION info{};
        EXPECT_EQ(QELTBLE_GetDeviceInformation(handle, &info), 0) << LastError();
        const size_t frames = Tried().Frames(handle);
        EXPECT_TRUE(WaitFor([&] { return Tried().Frames(handle) >= frames + 16; }));
    }

    std::unique_ptr<Simulator> sim_;
};

}  // namespace

TEST_F(CallbackMisuse, DataCallbackCannotCloseShutDownOrRegisterOnItsOwnDevice) {
    const QELTBLE_HANDLE handle = Open({"--amplifier", std::string(kLegacySerial) + ":legacy"});
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, &OnFrameMisusing), 0) << LastError();
    ExpectRefused("close", handle, kCloseRefused);
    ExpectRefused("shutdown", 0, kCloseRefused);
    ExpectRefused("register", handle, kRegisterRefused);
    ExpectStillStreaming(handle);

    QELTBLE_HANDLE closing = handle;
    EXPECT_EQ(QELTBLE_CloseDevice(&closing), 0) << LastError();
}

TEST_F(CallbackMisuse, BatchedCallbackCannotCloseItsOwnDevice) {
    const QELTBLE_HANDLE handle = Open({"--amplifier", std::string(kLegacySerial) + ":legacy"});
    ASSERT_EQ(QELTBLE_RegisterDataAvailableBatchedCallback(handle, &OnBatchMisusing), 0)
        << LastError();
    ExpectRefused("close", handle, kCloseRefused);
    ExpectStillStreaming(handle);
}

TEST_F(CallbackMisuse, ConnectionStateCallbacksCannotCloseTheirOwnDevice) {
    const QELTBLE_HANDLE handle = Open({"--amplifier", std::string(kLegacySerial) + ":legacy"});
    ASSERT_EQ(QELTBLE_RegisterConnectionStateCallback(handle, &OnStateMisusing), 0);
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, &OnFrameCounting), 0) << LastError();
    ASSERT_TRUE(WaitFor([&] { return Tried().Frames(handle) >= 8; }));

    sim_->PowerCycle(kLegacySerial, 300ms);
    // The loss is reported on the bus thread, the recovery on the reconnect
    // thread; the device recovers and streams as if nothing had been tried.
    ExpectRefused("close on loss", handle, kCloseRefused);
    ExpectRefused("close on recovery", handle, kCloseRefused);
    EXPECT_THAT(Tried().States(), ElementsAre(QELTBLE_STATE_DISCONNECTED, QELTBLE_STATE_CONNECTED));
    ExpectStillStreaming(handle);
}

TEST_F(CallbackMisuse, CallbackClosesAnotherDevice) {
    const std::vector<std::string> options = {"--amplifier", std::string(kLegacySerial) + ":legacy",
                                              "--amplifier",
                                              std::string(kOtherLegacySerial) + ":legacy"};
    const QELTBLE_HANDLE closer = Open(options);
    const QELTBLE_HANDLE closed = Open(options, kOtherLegacySerial);
    Tried().other = closed;
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(closed, &OnFrameCounting), 0) << LastError();
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(closer, &OnFrameClosingTheOther), 0)
        << LastError();
    ASSERT_TRUE(WaitFor([] { return Tried().Has("close other"); }));
    const Outcome outcome = Tried().Of("close other");
    EXPECT_EQ(outcome.result, 0) << outcome.text;
    EXPECT_EQ(outcome.handleAfter, 0u);
    QELTBLE_DEVICE_INFORMATION info{};
    EXPECT_EQ(QELTBLE_GetDeviceInformation(closed, &info), QELTBLE_ERROR_INVALID_HANDLE);
    ExpectStillStreaming(closer);
}
