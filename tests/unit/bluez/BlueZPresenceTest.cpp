// Reading the signals that show BlueZ going and coming back: org.bluez
// changing owner, an object leaving BlueZ's tree, an adapter being powered;
// and that other or odd bodies report nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SealedMessage.h"
#include "bluez/BlueZPresence.h"

using namespace Qelt::BLE::BlueZUtil;

namespace {

using Append = std::function<void(sd_bus_message*)>;

// The object whose removal the reader is asked about.
constexpr const char* kDevicePath = "/org/bluez/hci0/dev_00_11_22_33_44_55";

// Builds a body of consecutive string arguments, the shape of a name-owner change: name, old
// owner, new owner.
Append Strings(std::vector<const char*> texts) {
    return [=](sd_bus_message* m) {
        for (const char* text : texts) {
            ASSERT_GE(sd_bus_message_append(m, "s", text), 0);
        }
    };
}

// Builds an InterfacesRemoved-style body: an object path followed by an array of interface names.
Append Removed(const char* path, std::vector<const char*> interfaces) {
    return [=](sd_bus_message* m) {
        ASSERT_GE(sd_bus_message_append(m, "o", path), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "s"), 0);
        for (const char* interface : interfaces) {
            ASSERT_GE(sd_bus_message_append(m, "s", interface), 0);
        }
        ASSERT_GE(sd_bus_message_close_container(m), 0);
    };
}

// Builds a PropertiesChanged-style body: the interface name, a dictionary of changed properties
// filled by entries, and a list of invalidated names.
Append AdapterChanged(const char* interface, const Append& entries) {
    return [=](sd_bus_message* m) {
        ASSERT_GE(sd_bus_message_append(m, "s", interface), 0);
        ASSERT_GE(sd_bus_message_open_container(m, 'a', "{sv}"), 0);
        entries(m);
        ASSERT_GE(sd_bus_message_close_container(m), 0);
        // The invalidated list is an array of strings with zero elements.
        ASSERT_GE(sd_bus_message_append(m, "as", 0), 0);
    };
}

}  // namespace

TEST(BlueZPresence, OwnerChangesOfOrgBluezOnly) {
    struct Case {
        const char* what;
        Append body;
        OwnerChange expected;
    };
    // An empty new owner means the name was released. Any non-empty new owner counts as gained,
    // even when an old owner existed. Bodies with fewer than three strings report nothing.
    const std::vector<Case> cases = {
        {"owner gone", Strings({"org.bluez", ":1.5", ""}), OwnerChange::kLost},
        {"new owner", Strings({"org.bluez", "", ":1.9"}), OwnerChange::kGained},
        {"owner replaced", Strings({"org.bluez", ":1.5", ":1.9"}), OwnerChange::kGained},
        {"another name", Strings({"org.example", ":1.5", ""}), OwnerChange::kNone},
        {"a client leaving", Strings({":1.5", ":1.5", ""}), OwnerChange::kNone},
        {"body cut short", Strings({"org.bluez", ":1.5"}), OwnerChange::kNone},
        {"empty body", Strings({}), OwnerChange::kNone},
    };
    // Each body is built into a message by the factory and then handed to the reader.
    QeltTest::SealedMessageFactory factory;
    for (const Case& c : cases) {
        const QeltTest::Message message = factory.Build(c.body);
        EXPECT_EQ(ReadBlueZOwnerChange(message.get()), c.expected) << c.what;
    }
    // A null message reports no change instead of failing.
    EXPECT_EQ(ReadBlueZOwnerChange(nullptr), OwnerChange::kNone);
}

TEST(BlueZPresence, RemovalOfTheDeviceInterfaceOfThatObjectOnly) {
    struct Case {
        const char* what;
        Append body;
        bool expected;
    };
    // Only an exact path match with Device1 among the listed interfaces counts. A child path,
    // another interface, an empty list, or a string where the object path should be all give
    // false.
    const std::vector<Case> cases = {
        {"the device object",
         Removed(kDevicePath, {"org.freedesktop.DBus.Introspectable", "org.bluez.Device1",
                               "org.freedesktop.DBus.Properties"}),
         true},
        {"another device", Removed("/org/bluez/hci0/dev_00_11_22_33_44_56", {"org.bluez.Device1"}),
         false},
        {"an object below it",
         Removed("/org/bluez/hci0/dev_00_11_22_33_44_55/service000a", {"org.bluez.GattService1"}),
         false},
        {"another interface of it", Removed(kDevicePath, {"org.bluez.Battery1"}), false},
        {"no interfaces", Removed(kDevicePath, {}), false},
        {"a string where the path belongs", Strings({kDevicePath, "org.bluez.Device1"}), false},
    };
    QeltTest::SealedMessageFactory factory;
    for (const Case& c : cases) {
        const QeltTest::Message message = factory.Build(c.body);
        EXPECT_EQ(ReportsRemoval(message.get(), kDevicePath, "org.bluez.Device1"), c.expected)
            << c.what;
    }
}

TEST(BlueZPresence, AdapterPoweredOnOnly) {
    struct Case {
        const char* what;
        Append body;
        bool expected;
    };
    // Only a boolean Powered that is true on Adapter1 counts, wherever it appears among the
    // entries. A false value, another property, a string value or another interface all give
    // false.
    const std::vector<Case> cases = {
        {"powered on among others",
         AdapterChanged("org.bluez.Adapter1",
                        [](sd_bus_message* m) {
                            sd_bus_message_append(m, "{sv}", "Class", "u", 0x7C010C);
                            sd_bus_message_append(m, "{sv}", "Powered", "b", 1);
                        }),
         true},
        {"powered off",
         AdapterChanged(
             "org.bluez.Adapter1",
             [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "Powered", "b", 0); }),
         false},
        {"other properties",
         AdapterChanged(
             "org.bluez.Adapter1",
             [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "Discovering", "b", 1); }),
         false},
        {"Powered of another type",
         AdapterChanged(
             "org.bluez.Adapter1",
             [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "Powered", "s", "yes"); }),
         false},
        {"another interface",
         AdapterChanged(
             "org.bluez.Device1",
             [](sd_bus_message* m) { sd_bus_message_append(m, "{sv}", "Powered", "b", 1); }),
         false},
    };
    // Each body is built into a message by the factory and read back.
    QeltTest::SealedMessageFactory factory;
    for (const Case& c : cases) {
        const QeltTest::Message message = factory.Build(c.body);
        EXPECT_EQ(ReportsPoweredOn(message.get()), c.expected) << c.what;
    }
}
