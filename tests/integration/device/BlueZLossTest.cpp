// A streaming device when BlueZ itself goes, against the simulator: BlueZ
// restarting (its name loses its owner, its objects vanish without a word)
// and the adapter being removed (the device object leaves the tree without
// Connected false). Each is a loss of the link: reported once, reopened by
// the reconnect thread once BlueZ is back, and the stream resumes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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

// The counter column of the default legacy amplifier.
constexpr size_t kCounterColumn = 8;

class Seen {
public:
    static Seen& Get() {
        // Never destroyed: a late callback may still run while the process
        // exits.
        static Seen* instance = new Seen;
        return *instance;
    }
    static void OnState(QELTBLE_HANDLE, uint32_t state) {
        std::lock_guard lock(Get().mutex_);
        Get().states_.push_back(state);
    }
    static void OnFrame(QELTBLE_HANDLE, const float* values, uint32_t) {
        std::lock_guard lock(Get().mutex_);
        Get().counters_.push_back(values[kCounterColumn]);
    }

    std::vector<uint32_t> States() {
        std::lock_guard lock(mutex_);
        return states_;
    }
    std::vector<float> Counters() {
        std::lock_guard lock(mutex_);
        return counters_;
    }
    size_t Frames() {
        std::lock_guard lock(mutex_);
        return counters_.size();
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> states_;
    std::vector<float> counters_;
};

// Opens the default legacy amplifier with shortened waits and streams.
class BlueZLoss : public testing::Test {
protected:
    void SetUp() override {
        UseShortTimings();
        sim_ = std::make_unique<Simulator>(
            SimOptions({"--amplifier", std::string(kLegacySerial) + ":legacy"}));
        ASSERT_EQ(QELTBLE_OpenDevice(kLegacySerial, &handle_), 0) << LastError();
        ASSERT_EQ(QELTBLE_RegisterConnectionStateCallback(handle_, &Seen::OnState), 0);
        ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle_, &Seen::OnFrame), 0) << LastError();
        ASSERT_TRUE(WaitFor([] { return Seen::Get().Frames() >= 16; }));
    }
    void TearDown() override { QELTBLE_Shutdown(); }

    // The loss was reported, once, the recovery once, and the stream runs
    // again from a new start.
    void ExpectReportedOnceAndStreamingAgain(const std::function<void()>& bringBack) {
        ASSERT_TRUE(WaitFor([] { return !Seen::Get().States().empty(); }))
            << "the loss was never reported";
        EXPECT_EQ(Seen::Get().States().front(), QELTBLE_STATE_DISCONNECTED);
        const size_t framesWhileAway = Seen::Get().Frames();
        bringBack();
        ASSERT_TRUE(WaitFor([] { return Seen::Get().States().size() >= 2; }, 20s));
        ASSERT_TRUE(WaitFor([&] { return Seen::Get().Frames() >= framesWhileAway + 16; }));
        EXPECT_THAT(Seen::Get().States(),
                    ElementsAre(QELTBLE_STATE_DISCONNECTED, QELTBLE_STATE_CONNECTED));
        const std::vector<float> counters = Seen::Get().Counters();
        EXPECT_EQ(counters[framesWhileAway], 1.0f) << "the new stream starts from 1";
    }

    std::unique_ptr<Simulator> sim_;
    QELTBLE_HANDLE handle_ = 0;
};

}  // namespace

TEST_F(BlueZLoss, RestartOfBlueZIsALossReportedOnceAndRecovered) {
    // BlueZ stays away long enough for the loss to be seen first; it comes
    // back on its own.
    sim_->RestartBlueZ(1500ms);
    ExpectReportedOnceAndStreamingAgain([] {});
}

TEST_F(BlueZLoss, RemovedAdapterIsALossReportedOnceAndRecoveredWhenItReturns) {
    sim_->RemoveAdapter();
    ExpectReportedOnceAndStreamingAgain([this] { sim_->AddAdapter(true); });
}
