/*
 * Exercises the handle table through a factory lambda that records each serial it is asked for and
 * each fake that is destroyed, so tests can check what was created, closed or abandoned. Handles
 * are numbered from 1 and keep counting across closes, and lookups work in both directions. A
 * close is refused when the caller runs on the device's own thread. A device that cannot be
 * deleted is dropped from the table, logged and left for the test to free. The table's destructor
 * does not destroy devices, which is why TearDown closes everything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "TemporaryHome.h"
#include "api/HandleManager.h"
#include "base/ApiException.h"

using namespace Qelt::BLE;
using QeltTest::FakeDevice;

namespace {

// Creates fake devices and remembers what happened to them.
class HandleManagerTest : public ::testing::Test {
protected:
    // The table's own destruction abandons what is still open, as at process
    // exit; the tests close everything instead.
    void TearDown() override { manager.CloseAll(); }

    // The table calls this only for a serial with no open handle. "missing" throws before anything
    // is built. Each fake it builds appends its serial to destroyed when it is deleted.
    HandleManager manager{[this](const std::string& serial) -> std::unique_ptr<IDevice> {
        created.push_back(serial);
        if (serial == "missing") {
            throw ApiException("Could not find device with the specified serial number.", 3);
        }
        auto device =
            std::make_unique<FakeDevice>(serial, [this, serial] { destroyed.push_back(serial); });
        // last is a non-owning pointer to the newest fake; the table owns the device.
        last = device.get();
        return device;
    }};

    // Passes only if the lookup throws code 1 with the invalid-handle text; a handle that still
    // resolves fails the test.
    void ExpectInvalidHandle(QELTBLE_HANDLE handle) {
        try {
            manager.GetDeviceFromHandle(handle);
            FAIL() << "handle " << handle << " should be invalid";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.code, 1);
            EXPECT_STREQ(e.what(), "Invalid device handle.");
        }
    }

    std::vector<std::string> created;
    std::vector<std::string> destroyed;
    FakeDevice* last = nullptr;
};

}  // namespace

TEST_F(HandleManagerTest, HandlesCountUpAndAreNeverReused) {
    // Numbering starts at 1.
    EXPECT_EQ(manager.CreateHandle("AB-0001.00.01"), 1u);
    EXPECT_EQ(manager.CreateHandle("AB-0002.00.01"), 2u);
    manager.DestroyHandle(1);
    // The closed handle 1 is not given out again: reopening the same serial gets 3.
    EXPECT_EQ(manager.CreateHandle("AB-0001.00.01"), 3u);
    EXPECT_EQ(destroyed, std::vector<std::string>{"AB-0001.00.01"});
    ExpectInvalidHandle(1);
    // 0 is never a valid handle, even before any close.
    ExpectInvalidHandle(0);
}

TEST_F(HandleManagerTest, SameSerialNumberYieldsTheOpenHandleWithoutCreatingAgain) {
    const QELTBLE_HANDLE handle = manager.CreateHandle("AB-0001.00.01");
    EXPECT_EQ(manager.CreateHandle("AB-0001.00.01"), handle);
    // A serial that differs only in case opens a second device, so the factory runs twice in all.
    EXPECT_EQ(manager.CreateHandle("ab-0001.00.01"), 2u) << "the comparison is case-sensitive";
    EXPECT_EQ(created.size(), 2u);
}

TEST_F(HandleManagerTest, FailedCreationRegistersNothing) {
    try {
        manager.CreateHandle("missing");
        FAIL();
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code, 3);
    }
    // The failed open used up no number: the first successful open still gets 1.
    EXPECT_EQ(manager.CreateHandle("AB-0001.00.01"), 1u);
}

TEST_F(HandleManagerTest, LooksUpInBothDirections) {
    const QELTBLE_HANDLE handle = manager.CreateHandle("AB-0001.00.01");
    IDevice* device = manager.GetDeviceFromHandle(handle);
    EXPECT_EQ(device, last);
    EXPECT_EQ(manager.GetHandleFromDevice(device), handle);
    manager.DestroyHandle(handle);
    try {
        manager.GetHandleFromDevice(device);
        FAIL();
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code, 1);
        // After the close the reverse lookup reports the device as not found, with code 1, rather
        // than as an invalid handle.
        EXPECT_STREQ(e.what(), "Device not found.");
    }
}

TEST_F(HandleManagerTest, ClosingTwiceFailsTheSecondTime) {
    const QELTBLE_HANDLE handle = manager.CreateHandle("AB-0001.00.01");
    manager.DestroyHandle(handle);
    EXPECT_THROW(manager.DestroyHandle(handle), ApiException);
    EXPECT_EQ(destroyed.size(), 1u);
}

TEST_F(HandleManagerTest, HandleIsGoneBeforeTheDeviceShutsDown) {
    const QELTBLE_HANDLE handle = manager.CreateHandle("AB-0001.00.01");
    bool lookupFailed = false;
    // onPrepare runs inside DestroyHandle before the device is deleted. The lookups there must
    // fail, which shows the handle had already left the table.
    last->onPrepare = [&] {
        // A device thread asking for its handle during the close neither
        // blocks nor finds it.
        try {
            manager.GetHandleFromDevice(manager.GetDeviceFromHandle(handle));
        } catch (const ApiException&) {
            lookupFailed = true;
        }
    };
    manager.DestroyHandle(handle);
    EXPECT_TRUE(lookupFailed);
}

TEST_F(HandleManagerTest, CloseAllClosesInOrderAndKeepsCounting) {
    manager.CreateHandle("AB-0001.00.01");
    manager.CreateHandle("AB-0002.00.01");
    manager.CreateHandle("AB-0003.00.01");
    manager.CloseAll();
    EXPECT_EQ(destroyed,
              (std::vector<std::string>{"AB-0001.00.01", "AB-0002.00.01", "AB-0003.00.01"}));
    // A second CloseAll on an empty table destroys nothing, and numbering carries on at 4.
    manager.CloseAll();
    EXPECT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(manager.CreateHandle("AB-0001.00.01"), 4u);
}

TEST_F(HandleManagerTest, ClosingFromADevicesOwnThreadIsRefusedAndChangesNothing) {
    const QELTBLE_HANDLE first = manager.CreateHandle("AB-0001.00.01");
    const QELTBLE_HANDLE second = manager.CreateHandle("AB-0002.00.01");
    // The table asks RunsOnCurrentThread to decide whether the caller is on the device's thread.
    last->runsOnCurrentThread = true;  // a callback of the second is calling
    auto expectRefused = [](auto&& close) {
        try {
            close();
            FAIL() << "the close was not refused";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.code, -1);
            EXPECT_STREQ(e.what(), "A device cannot be closed from one of its own callbacks.");
        }
    };
    expectRefused([&] { manager.CheckClosableHere(second); });
    expectRefused([&] { manager.DestroyHandle(second); });
    // CloseAll is refused as a whole. Neither device is destroyed, not even the first, which could
    // otherwise close from here.
    expectRefused([&] { manager.CloseAll(); });
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(manager.GetDeviceFromHandle(first)->GetDeviceInfo().serialNumber,
              std::string("AB-0001.00.01"));
    // Both handles still resolve in both directions after the three refusals.
    EXPECT_EQ(manager.GetHandleFromDevice(last), second);

    // The other device closes from that thread; the first from any other.
    manager.CheckClosableHere(first);
    manager.DestroyHandle(first);
    EXPECT_EQ(destroyed, std::vector<std::string>{"AB-0001.00.01"});
    // Reset so that TearDown's CloseAll can close the second device.
    last->runsOnCurrentThread = false;
}

TEST_F(HandleManagerTest, DeviceThatCannotBeDeletedIsAbandonedAndLogged) {
    namespace fs = std::filesystem;
    // Gives a fresh directory under which the error log is looked for below.
    const QeltTest::TemporaryHome home;

    manager.CreateHandle("AB-0001.00.01");
    const QELTBLE_HANDLE second = manager.CreateHandle("AB-0002.00.01");
    FakeDevice* stuck = last;
    stuck->canDelete = false;
    // With canDelete false the close removes the handle but does not delete the device, so
    // destroyed stays empty.
    manager.DestroyHandle(second);
    EXPECT_TRUE(destroyed.empty());
    ExpectInvalidHandle(second);

    fs::path logFile;
    // Takes the last regular file found anywhere under the directory as the log.
    for (const auto& entry : fs::recursive_directory_iterator(home.Path())) {
        if (entry.is_regular_file()) {
            logFile = entry.path();
        }
    }
    const std::string content = QeltTest::ReadFile(logFile);
    EXPECT_NE(content.find("[ERROR] - handle 2: Bluetooth transport unresponsive; leaking "
                           "the device object instead of destroying it. Restart the host "
                           "process to reclaim it.\n"),
              std::string::npos)
        << content;

    delete stuck;  // the table let go of it; reclaim it here
}

// The table goes out of scope with a handle still open. The device survives, and the test deletes
// it to show it had not been freed.
TEST(HandleManager, DestructionDiscardsTheTableWithoutDestroyingDevices) {
    bool destroyed = false;
    FakeDevice* device = nullptr;
    {
        HandleManager manager([&](const std::string& serial) {
            auto created = std::make_unique<FakeDevice>(serial, [&] { destroyed = true; });
            device = created.get();
            return created;
        });
        manager.CreateHandle("AB-0001.00.01");
    }
    EXPECT_FALSE(destroyed);
    delete device;
    EXPECT_TRUE(destroyed);
}
