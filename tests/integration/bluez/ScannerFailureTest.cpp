// How the scanning exports fail: no bus, no BlueZ, no adapter, an adapter
// that is off, a bus that goes away. Each case runs in a process of its own,
// so the scanner singleton starts absent in each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeBlueZ.h"
#include "PrivateBus.h"
#include "base/ApiException.h"
#include "bluez/BlueZBleScanner.h"
#include "qeltble.h"

using QeltTest::FakeBlueZ;
using namespace std::chrono_literals;

namespace {

// The adapter has no properties of its own. Its powered state is set through SetPowered. The
// device's name has the AB-1234.56.78 shape that the scanner lists.
const FakeBlueZ::Object kAdapter{"/org/bluez/hci0", {{"org.bluez.Adapter1", {}}}};
const FakeBlueZ::Object kDevice{"/org/bluez/hci0/dev_00_00_00_00_00_01",
                                {{"org.bluez.Device1", {{"Name", "AB-1234.56.78"}}}}};

// Copies the library's error text into a std::string so the tests can compare it and append it to
// failure messages.
std::string LastError() {
    return QELTBLE_GetLastErrorText();
}

// The calls the stand-in answered, without the enumerations.
std::vector<std::string> AdapterCalls(const FakeBlueZ& bluez) {
    std::vector<std::string> calls;
    for (const std::string& call : bluez.Calls()) {
        if (call.find("GetManagedObjects") == std::string::npos) {
            calls.push_back(call);
        }
    }
    return calls;
}

}  // namespace

TEST(ScannerFailure, NoReachableBus) {
    // The last argument, 1, overwrites any address already set. No bus exists at this path, so
    // every export below fails to reach D-Bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qeltble/bus", 1);
    const std::string cause = "Could not connect to the system D-Bus (is bluetoothd running?).";
    // Even this count query tries to construct the scanner. It returns 0 and sets the error text
    // rather than reporting a code.
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);
    EXPECT_EQ(LastError(), cause);
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    EXPECT_EQ(LastError(), cause);
    EXPECT_EQ(QELTBLE_StopScanning(), 2);
    EXPECT_EQ(QELTBLE_RegisterDeviceListChangedCallback(nullptr), 2);
    // "untouched" plus its NUL fits in the 16 bytes. On failure the buffer must come back
    // unchanged.
    char name[16] = "untouched";
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceName(0, name, sizeof name), 2);
    EXPECT_STREQ(name, "untouched");
}

TEST(ScannerFailure, BusWithoutBlueZ) {
    QeltTest::PrivateBus bus;
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);
    EXPECT_EQ(LastError().rfind("Could not enumerate BlueZ objects: ", 0), 0u) << LastError();
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
}

TEST(ScannerFailure, NoAdapter) {
    QeltTest::PrivateBus bus;
    FakeBlueZ bluez;
    // Only objects with Adapter1 count as adapters. Neither the AgentManager1 root nor the device
    // counts.
    bluez.SetManagedObjects({{"/org/bluez", {{"org.bluez.AgentManager1", {}}}}, kDevice});
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    EXPECT_EQ(LastError(), "No Bluetooth adapter available.");
}

TEST(ScannerFailure, AdapterOffAtConstruction) {
    QeltTest::PrivateBus bus;
    FakeBlueZ bluez;
    bluez.SetManagedObjects({kAdapter});
    bluez.SetPowered(false);
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    EXPECT_EQ(LastError(), "Bluetooth adapter not enabled.");
    // While powered off, construction reads one property and stops there, making no discovery
    // calls.
    EXPECT_TRUE(AdapterCalls(bluez) ==
                std::vector<std::string>{"/org/bluez/hci0 org.freedesktop.DBus.Properties.Get"});
}

TEST(ScannerFailure, AdapterOffWhenScanningStarts) {
    QeltTest::PrivateBus bus;
    FakeBlueZ bluez;
    bluez.SetManagedObjects({kAdapter, kDevice});
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);  // constructs the scanner

    bluez.SetPowered(false);
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    // This message differs from the construction-time "not enabled" one, so it tells an adapter
    // switched off after set-up apart from one that was off from the start.
    EXPECT_EQ(LastError(), "Bluetooth adapter is not powered on.");
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);

    // Nothing was started, so the first start after powering on does start.
    bluez.SetPowered(true);
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 1u);
    const std::string get = "/org/bluez/hci0 org.freedesktop.DBus.Properties.Get";
    // There are three Gets: one at construction and one for each start attempt. Only the
    // successful start goes on to the filter and StartDiscovery.
    EXPECT_EQ(AdapterCalls(bluez),
              (std::vector<std::string>{get, get, get,
                                        "/org/bluez/hci0 org.bluez.Adapter1.SetDiscoveryFilter",
                                        "/org/bluez/hci0 org.bluez.Adapter1.StartDiscovery"}));
}

TEST(ScannerFailure, FailedConstructionIsRetried) {
    QeltTest::PrivateBus bus;
    // This first call fails because nobody owns org.bluez. The calls that follow show that the
    // failure is not remembered and construction runs again on each call.
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    FakeBlueZ bluez;
    bluez.SetManagedObjects({kAdapter});
    bluez.SetPowered(false);
    EXPECT_EQ(QELTBLE_StartScanning(), 2);
    EXPECT_EQ(LastError(), "Bluetooth adapter not enabled.");
    bluez.SetPowered(true);
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
}

TEST(ScannerFailure, SubscriptionsRefusedByTheBusFailTheConstruction) {
    // The bus daemon refuses match rules beyond its limit per connection: the
    // first of the scanner's two subscriptions, then the second.
    struct Case {
        int matchRules;
        const char* message;
    };
    const Case cases[] = {
        {0, "Could not subscribe to BlueZ device notifications."},
        {1, "Could not subscribe to BlueZ device property changes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.matchRules);
        QeltTest::PrivateBus bus("<limit name=\"max_match_rules_per_connection\">" +
                                 std::to_string(c.matchRules) + "</limit>");
        FakeBlueZ bluez;
        bluez.SetManagedObjects({kAdapter, kDevice});
        EXPECT_EQ(QELTBLE_StartScanning(), QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
        EXPECT_EQ(LastError(), c.message);
        // The count query tries construction again and hits the same refusal, so the same message
        // is set a second time.
        EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);
        EXPECT_EQ(LastError(), c.message);
    }
    // Construction is tried again on a bus without the limit.
    QeltTest::PrivateBus bus;
    FakeBlueZ bluez;
    bluez.SetManagedObjects({kAdapter, kDevice});
    EXPECT_EQ(QELTBLE_StartScanning(), 0) << LastError();
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 1u);
}

TEST(ScannerFailure, DiscoveryCallFailuresAreIgnoredAndTheFirstAdapterIsUsed) {
    QeltTest::PrivateBus bus;
    FakeBlueZ bluez;
    const FakeBlueZ::Object second{"/org/bluez/hci1", {{"org.bluez.Adapter1", {}}}};
    // hci1 comes before hci0 in the reply, so it is the first adapter in reply order even though
    // it is named second.
    bluez.SetManagedObjects({kDevice, second, kAdapter});
    bluez.FailMethod("SetDiscoveryFilter", "Invalid arguments");
    bluez.FailMethod("StartDiscovery", "Operation already in progress");
    bluez.FailMethod("StopDiscovery", std::nullopt);
    // StartScanning still returns 0 even though both discovery calls fail.
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 1u);
    EXPECT_EQ(QELTBLE_StopScanning(), 0);
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
    // Every adapter call must go to hci1.
    for (const std::string& call : AdapterCalls(bluez)) {
        EXPECT_EQ(call.rfind("/org/bluez/hci1 ", 0), 0u) << call;
    }
    EXPECT_EQ(AdapterCalls(bluez).size(), 8u);  // Get (set-up), 2 x (Get, filter, start), stop
}

TEST(ScannerFailure, LostBusFailsLaterCallsButKeepsTheList) {
    QeltTest::PrivateBus bus;
    {
        FakeBlueZ bluez;
        bluez.SetManagedObjects({kAdapter, kDevice});
        ASSERT_EQ(QELTBLE_StartScanning(), 0);
        bus.Kill();
    }
    // Wait until the worker has noticed, with a call that changes nothing.
    auto& scanner = Qelt::BLE::BlueZBleScanner::GetInstance();
    bool noticed = false;
    // Polls at most 500 times, which is about 5 s of 10 ms sleeps. The wait ends only on an
    // ApiException with code 3, and any other code keeps the loop going.
    for (int i = 0; i < 500 && !noticed; ++i) {
        try {
            std::string path;
            scanner.ResolveLiveObjectPath("AB-1234.56.78", path);
            std::this_thread::sleep_for(10ms);
        } catch (const Qelt::BLE::ApiException& e) {
            noticed = e.code == 3;
        }
    }
    ASSERT_TRUE(noticed);
    // The lost connection gives code 3 here, not the 2 used when construction fails.
    EXPECT_EQ(QELTBLE_StopScanning(), 3);
    EXPECT_EQ(LastError(), "D-Bus connection is not running.");
    // The failed stop left the scanner counted as scanning: nothing to start.
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 1u);
    // Shutdown empties the list. The StartScanning after it still reports success.
    EXPECT_EQ(QELTBLE_Shutdown(), 0);
    EXPECT_EQ(QELTBLE_GetDiscoveredDeviceCount(), 0u);
    EXPECT_EQ(QELTBLE_StartScanning(), 0);
}
