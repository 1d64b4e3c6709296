// A streaming device allocates nothing per notification, on the whole road
// from the bus worker's signal handler to the application's callback:
// reading the notified value, routing it to its handler, converting and
// assembling the frames, looking up the handle. Counted through the global
// operator new of this binary while nothing else in the process runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "AllocationCounter.h"
#include "DeviceTestSupport.h"
#include "Simulator.h"
#include "qeltble.h"

using namespace QeltDeviceTest;
using QeltTest::Simulator;

namespace {

std::atomic<uint64_t> frames{0};

void CountFrame(QELTBLE_HANDLE, const float*, uint32_t) {
    frames.fetch_add(1);
}

}  // namespace

TEST(StreamingAllocation, NotificationsAllocateNothingOnTheirWayToTheApplication) {
    UseShortTimings();
    Simulator sim(SimOptions(
        {"--amplifier", std::string(kLegacySerial) + ":legacy", "--battery-interval-ms", "50"}));
    const CloseAllAtEnd closeAll;
    QELTBLE_HANDLE handle = 0;
    ASSERT_EQ(QELTBLE_OpenDevice(kLegacySerial, &handle), 0) << LastError();
    ASSERT_EQ(QELTBLE_RegisterDataAvailableCallback(handle, &CountFrame), 0) << LastError();
    ASSERT_TRUE(WaitFor([] { return frames.load() >= 64; }));

    // 256 frames: 64 notifications, and battery notifications among them.
    // The wait is built before counting starts; frames that stop coming
    // fail the test at its deadline.
    const uint64_t start = frames.load();
    const std::function<bool()> streamed = [start] { return frames.load() >= start + 256; };
    const uint64_t before = Qelt::BLE::Bench::AllocationCount();
    const bool complete = WaitFor(streamed, 30s);
    const uint64_t allocations = Qelt::BLE::Bench::AllocationCount() - before;
    ASSERT_TRUE(complete) << "frames stopped after " << frames.load() - start;
    EXPECT_EQ(allocations, 0u);
}
