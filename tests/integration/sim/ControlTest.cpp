// The simulator's control interface and start-up options: scripted devices
// and power, injected failures, counters, and malformed control calls that
// must be refused without harm.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "BusClient.h"
#include "Simulator.h"

namespace QeltTest {
namespace {

// The adapter object path used throughout; the --no-adapter case below expects it to be missing
// while /org/bluez stays.
constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";

// True once the client has recorded an InterfacesAdded signal for the path; it only sees signals
// kept since the last ClearSignals, so clearing resets the answer.
bool ObjectAnnounced(const BusClient& client, const std::string& path) {
    return !client.SignalsOf("InterfacesAdded", path).empty();
}

TEST(SimControl, AddedAmplifiersAdvertiseUntilSwitchedOff) {
    Simulator sim({"--scan-interval-ms", "50", "--no-default-devices"});
    // AddAmplifier returns the device object path, and Amplifiers() maps each serial to that same
    // path.
    const std::string path = sim.AddAmplifier("EF-3456.78.90", {{"generation", "nus"}});
    EXPECT_EQ(sim.Amplifiers().at("EF-3456.78.90"), path);
    BusClient client;
    // Devices are only announced while discovery runs, so it starts before waiting for the
    // InterfacesAdded of the new amplifier.
    ASSERT_TRUE(client.Call(kAdapter, kAdapterInterface, "StartDiscovery").ok);
    ASSERT_TRUE(client.WaitFor([&] { return ObjectAnnounced(client, path); }));
    EXPECT_EQ(client.GetString(path, "org.bluez.Device1", "Name"), "EF-3456.78.90");

    // Switched off it is no longer heard: its RSSI stops changing and a
    // newly added, switched-off amplifier never appears.
    sim.SetAmplifierPower("EF-3456.78.90", false);
    // Added with powered=no, so it must stay unannounced until its power is switched on below.
    const std::string silent = sim.AddAmplifier("GH-4567.89.01", {{"powered", "no"}});
    // Clearing first means only signals sent after both amplifiers went silent are counted; 400 ms
    // is eight scan intervals of 50 ms, enough for RSSI updates to show as PropertiesChanged if
    // any were still sent.
    client.ClearSignals();
    client.Pump(std::chrono::milliseconds(400));
    EXPECT_TRUE(client.SignalsOf("PropertiesChanged", path).empty());
    EXPECT_FALSE(ObjectAnnounced(client, silent));
    // Switching the silent amplifier on makes it advertise, and the next scan announces it.
    sim.SetAmplifierPower("GH-4567.89.01", true);
    EXPECT_TRUE(client.WaitFor([&] { return ObjectAnnounced(client, silent); }));
}

TEST(SimControl, NextCallFailsOnceWithTheGivenError) {
    Simulator sim;
    BusClient client;
    // The fault names the method without an interface while the next one gives the full
    // interface.method form; both forms are accepted, and each fault fires only for its object
    // path.
    sim.FailNextCall("StartDiscovery", kAdapter, "org.bluez.Error.Failed", "injected");
    // A fault for another object does not fire here.
    sim.FailNextCall("org.bluez.Adapter1.StopDiscovery", "/org/bluez/hci1",
                     "org.bluez.Error.Failed", "elsewhere");
    // The injected fault fires on this first call only; the repeat on the next line succeeds.
    const CallResult first = client.Call(kAdapter, kAdapterInterface, "StartDiscovery");
    EXPECT_EQ(first.errorName, "org.bluez.Error.Failed");
    EXPECT_EQ(first.errorMessage, "injected");
    EXPECT_TRUE(client.Call(kAdapter, kAdapterInterface, "StartDiscovery").ok);
    EXPECT_TRUE(client.Call(kAdapter, kAdapterInterface, "StopDiscovery").ok);
    // Two, because the call that failed by injection is counted as well; StopDiscovery on hci0
    // counts once since the hci1 fault never fired.
    EXPECT_EQ(sim.CallCount("StartDiscovery"), 2u);
    EXPECT_EQ(sim.CallCount("org.bluez.Adapter1.StopDiscovery"), 1u);
}

TEST(SimControl, CountersCountCallsAndSignals) {
    Simulator sim({"--scan-interval-ms", "50"});
    BusClient client;
    // Resetting here makes the counts below cover only the calls this test makes.
    sim.ResetCounters();
    client.ManagedObjects();
    client.GetBool(kAdapter, kAdapterInterface, "Powered");
    ASSERT_TRUE(client.Call(kAdapter, kAdapterInterface, "StartDiscovery").ok);
    // Without --no-default-devices the simulator starts with devices of its own, so at least two
    // announcements arrive.
    ASSERT_TRUE(client.WaitFor([&] { return client.SignalsOf("InterfacesAdded").size() >= 2; }));
    ASSERT_TRUE(client.Call(kAdapter, kAdapterInterface, "StopDiscovery").ok);
    // Pumping after StopDiscovery lets late signals reach the client before its list is compared
    // with the simulator's counts.
    client.Pump(std::chrono::milliseconds(100));

    // Counter keys take the form "call:" followed by interface and method, as the next lines read
    // them.
    const auto counters = sim.Counters();
    EXPECT_EQ(counters.at("call:org.freedesktop.DBus.ObjectManager.GetManagedObjects"), 1u);
    // GetBool issued exactly one Properties.Get, and ManagedObjects exactly one GetManagedObjects.
    EXPECT_EQ(counters.at("call:org.freedesktop.DBus.Properties.Get"), 1u);
    EXPECT_EQ(sim.CallCount("StartDiscovery"), 1u);
    // Every signal the client saw was counted, and nothing else was sent.
    EXPECT_EQ(sim.SignalCount(), client.Signals().size());
    EXPECT_EQ(sim.SignalCount("InterfacesAdded"), client.SignalsOf("InterfacesAdded").size());
    // Control calls themselves are not counted.
    EXPECT_EQ(sim.CallCount("GetCounters"), 0u);
}

// The unique name that owns `name`, empty when there is none.
std::string OwnerOf(sd_bus* bus, const char* name) {
    // Asks the bus daemon for the unique name owning `name`; when nobody owns it the call fails,
    // `owner` stays empty, and the null reply is unreffed, which sd-bus treats as a no-op.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string owner;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                           name) >= 0) {
        const char* text = nullptr;
        if (sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) {
            owner = text;
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owner;
}

// The error a call of org.bluez that is still waiting ends with.
struct PendingCall {
    // Stores the error name, or "none" on success; an empty errorName therefore means the call is
    // still waiting, which the restart test polls for.
    static int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<PendingCall*>(userdata);
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        self->errorName = error != nullptr && error->name != nullptr ? error->name : "none";
        return 0;
    }
    std::string errorName;
    // The slot is owned here; unreffing it on destruction cancels a call still in flight, so the
    // callback never reaches a destroyed object.
    sd_bus_slot* slot = nullptr;
    ~PendingCall() { sd_bus_slot_unref(slot); }
};

TEST(SimControl, RestartedBlueZGoesWithEverythingAndComesBackWithWhatItRemembers) {
    // Three amplifiers play three roles: AB gets connected, CD is switched off and left with a
    // pending Connect, EF is only heard during discovery.
    Simulator sim({"--scan-interval-ms", "50", "--disconnect-delay-ms", "20",
                   "--no-default-devices", "--amplifier", "AB-1234.56.78", "--amplifier",
                   "CD-2345.67.89:nus", "--amplifier", "EF-3456.78.90"});
    const auto amplifiers = sim.Amplifiers();
    const std::string connected = amplifiers.at("AB-1234.56.78");
    const std::string waiting = amplifiers.at("CD-2345.67.89");
    const std::string heard = amplifiers.at("EF-3456.78.90");
    BusClient client;
    ASSERT_TRUE(client.Call(kAdapter, kAdapterInterface, "StartDiscovery").ok);
    ASSERT_TRUE(client.WaitFor([&] {
        return ObjectAnnounced(client, connected) && ObjectAnnounced(client, waiting) &&
               ObjectAnnounced(client, heard);
    }));
    ASSERT_TRUE(client.Call(connected, "org.bluez.Device1", "Connect").ok);
    ASSERT_TRUE(client.WaitFor([&] {
        return client.GetBool(connected, "org.bluez.Device1", "ServicesResolved") == true;
    }));
    // A Connect that BlueZ holds for a switched-off amplifier.
    sim.SetAmplifierPower("CD-2345.67.89", false);
    // The Connect goes to an amplifier already switched off, so it stays pending until BlueZ goes
    // away.
    PendingCall pending;
    ASSERT_GE(sd_bus_call_method_async(client.Bus(), &pending.slot, "org.bluez", waiting.c_str(),
                                       "org.bluez.Device1", "Connect", &PendingCall::OnReply,
                                       &pending, ""),
              0);
    // Pumping lets the asynchronous call be sent and queued before the owner is recorded and the
    // restart begins.
    client.Pump(std::chrono::milliseconds(100));
    const std::string before = OwnerOf(client.Bus(), "org.bluez");
    ASSERT_FALSE(before.empty());

    // Clearing here lets the check after the restart prove that no signal at all arrived while the
    // name was gone.
    client.ClearSignals();
    // The argument is the pause before BlueZ takes the name again, which the waits below span.
    sim.RestartBlueZ(std::chrono::milliseconds(300));
    // The name is gone and the bus daemon fails the waiting call; BlueZ says
    // nothing more.
    ASSERT_TRUE(client.WaitFor([&] { return !pending.errorName.empty(); }));
    // The error comes from the bus daemon, since the connection that held the call has gone.
    EXPECT_EQ(pending.errorName, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_EQ(OwnerOf(client.Bus(), "org.bluez"), "");
    // With no owner of org.bluez the daemon itself refuses the call.
    EXPECT_EQ(client.Call(kAdapter, kAdapterInterface, "StopDiscovery").errorName,
              "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_TRUE(client.Signals().empty());

    // Another connection owns the name after the pause, then the adapter
    // appears with the devices BlueZ remembers (those connected to), none
    // connected, and no discovery running.
    ASSERT_TRUE(client.WaitFor([&] { return !OwnerOf(client.Bus(), "org.bluez").empty(); }));
    // A new unique name proves the name returned on another connection, not the old one.
    EXPECT_NE(OwnerOf(client.Bus(), "org.bluez"), before);
    ASSERT_TRUE(client.WaitFor([&] { return ObjectAnnounced(client, kAdapter); }));
    const auto objects = client.ManagedObjects();
    EXPECT_EQ(objects.count(connected), 1u);
    EXPECT_EQ(objects.count(waiting), 1u);
    // EF was only heard, never connected to, so it is not brought back.
    EXPECT_EQ(objects.count(heard), 0u) << "a temporary device is not remembered";
    EXPECT_EQ(client.GetBool(connected, "org.bluez.Device1", "Connected"), false);
    EXPECT_EQ(client.GetBool(kAdapter, kAdapterInterface, "Discovering"), false);
    EXPECT_EQ(client.GetBool(kAdapter, kAdapterInterface, "Powered"), true);
    // The amplifier dropped its link with BlueZ and advertises again.
    EXPECT_TRUE(client.Call(connected, "org.bluez.Device1", "Connect").ok);
}

TEST(SimControl, MalformedControlCallsAreRefusedAndHarmless) {
    Simulator sim({"--no-default-devices"});
    // Each bad setting is paired with text its refusal must contain; 244 is MTU 247 minus 3 and 20
    // is MTU 23 minus 3, the notification payload limit.
    const std::vector<std::pair<Simulator::Config, std::string>> badConfigs = {
        {{{"colour", "red"}}, "unknown setting"},
        {{{"generation", "v3"}}, "invalid value"},
        {{{"channels", "256"}}, "invalid value"},
        {{{"frames-per-notification", "0"}}, "invalid value"},
        {{{"bytes-per-sample", "5"}}, "invalid value"},
        {{{"address", "not-an-address"}}, "invalid value"},
        {{{"channels", "62"}, {"frames-per-notification", "64"}}, "at most 244 at MTU 247"},
        {{{"mtu", "23"}}, "one notification would carry 99 bytes (at most 20 at MTU 23)"},
        {{{"mtu", "22"}}, "invalid value"},
        {{{"connection-interval-ms", "5"}}, "invalid value"},
        {{{"filters", "9"}, {"channels", "2"}}, "does not exist"},
    };
    // Every config must throw a runtime_error carrying both the error name and the expected text;
    // if one is accepted the failure names its first key.
    for (const auto& [config, expected] : badConfigs) {
        try {
            sim.AddAmplifier("AB-1234.56.78", config);
            ADD_FAILURE() << "accepted " << config.begin()->first;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(
                std::string(error.what()).find("org.qeltble.Simulator.Error.InvalidArguments"),
                std::string::npos);
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
    }
    // None of the refused configs left an amplifier behind.
    EXPECT_TRUE(sim.Amplifiers().empty());
    EXPECT_THROW(sim.SetAmplifierPower("XX-0000.00.00", true), std::runtime_error);
    EXPECT_THROW(sim.RemoveAmplifier("XX-0000.00.00"), std::runtime_error);
    // An empty method, a non-path object and an error name without dots are each refused.
    EXPECT_THROW(sim.FailNextCall("", "", "org.bluez.Error.Failed", "x"), std::runtime_error);
    EXPECT_THROW(sim.FailNextCall("Connect", "not a path", "org.bluez.Error.Failed", "x"),
                 std::runtime_error);
    EXPECT_THROW(sim.FailNextCall("Connect", "", "no dots", "x"), std::runtime_error);
    EXPECT_THROW(sim.AddAdapter(), std::runtime_error);
    // A call with the wrong signature gets an error, not a crash.
    EXPECT_THROW(sim.Call("SetAmplifierPower", "s", "AB-1234.56.78"), std::runtime_error);
    EXPECT_THROW(sim.Call("NoSuchMethod", ""), std::runtime_error);
    // Dictionary values of an unsupported type.
    sd_bus_message* call = nullptr;
    // The message is built by hand so a dictionary value of type (ii) can be sent, which the
    // Simulator helpers cannot express.
    ASSERT_GE(sd_bus_message_new_method_call(sim.Connection(), &call, "org.qeltble.Simulator",
                                             "/org/qeltble/Simulator", "org.qeltble.Simulator1",
                                             "AddAmplifier"),
              0);
    sd_bus_message_append(call, "sa{sv}", "AB-1234.56.78", 1, "channels", "(ii)", 1, 2);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Five-second timeout in microseconds; the call must fail with the simulator's
    // InvalidArguments error rather than crash it.
    EXPECT_LT(sd_bus_call(sim.Connection(), call, 5'000'000, &error, nullptr), 0);
    EXPECT_STREQ(error.name, "org.qeltble.Simulator.Error.InvalidArguments");
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);

    // Still running and working.
    sim.AddAmplifier("AB-1234.56.78", {{"channels", "4"}});
    // The simulator still works after all the refusals and adds a valid amplifier.
    EXPECT_EQ(sim.Amplifiers().size(), 1u);
    // A second amplifier with the same serial is refused.
    EXPECT_THROW(sim.AddAmplifier("AB-1234.56.78"), std::runtime_error);
}

TEST(SimOptions, AdapterModesAndScenarioFile) {
    {
        // Each block owns its own Simulator, destroyed at the block's end so the next one starts
        // fresh.
        Simulator sim({"--no-adapter"});
        BusClient client;
        const auto objects = client.ManagedObjects();
        EXPECT_EQ(objects.count(kAdapter), 0u);
        EXPECT_EQ(objects.count("/org/bluez"), 1u);
    }
    {
        Simulator sim({"--adapter-off"});
        BusClient client;
        EXPECT_EQ(client.GetBool(kAdapter, kAdapterInterface, "Powered"), false);
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qeltble-scenario-XXXXXX").string();
    // mkstemp replaces the trailing XXXXXX in place and creates the file, giving a unique name.
    const int fd = mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    // Only the name is needed; the file is reopened through ofstream below.
    close(fd);
    const std::string name = pattern;
    {
        // The block closes and flushes the file before the simulator reads it.
        std::ofstream file(name);
        file << "# two amplifiers, one remembered\n"
                "[simulator]\n"
                "temporary-timeout = 5\n"
                "\n"
                "[amplifier ZZ-0001.00.01]\n"
                "generation = nus\n"
                "remembered = yes\n"
                "\n"
                "[amplifier ZZ-0002.00.02]\n"
                "channels = 3\n"
                "address = 12:34:56:78:9a:bc\n";
    }
    {
        Simulator sim({"--scenario", name});
        const auto amplifiers = sim.Amplifiers();
        ASSERT_EQ(amplifiers.size(), 2u);
        // The address in lower case becomes an upper-case, underscored path under hci0.
        EXPECT_EQ(amplifiers.at("ZZ-0002.00.02"), "/org/bluez/hci0/dev_12_34_56_78_9A_BC");
        BusClient client;
        const auto objects = client.ManagedObjects();
        EXPECT_EQ(objects.count(amplifiers.at("ZZ-0001.00.01")), 1u);
        // Only the remembered amplifier is on the bus without discovery; the other exists in the
        // simulator but is not announced.
        EXPECT_EQ(objects.count(amplifiers.at("ZZ-0002.00.02")), 0u);
    }
    {
        std::ofstream file(name);
        // A non-numeric channels value makes the simulator fail to start, so its constructor
        // throws.
        file << "[amplifier ZZ-0003.00.03]\nchannels = many\n";
    }
    EXPECT_THROW(Simulator({"--scenario", name}), std::runtime_error);
    // The temporary scenario file is removed whatever the earlier expectations found.
    std::remove(name.c_str());
}

TEST(SimOptions, HelpDocumentsTheOptions) {
    // The binary is run through a shell with --help and its output read from a pipe.
    const std::string command = std::string(Simulator::BinaryPath()) + " --help";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    // fgets reads at most 511 characters per chunk, so appending the chunks rebuilds the whole
    // text.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        text += buffer;
    }
    // pclose returns the exit status; zero means --help exited successfully.
    EXPECT_EQ(pclose(pipe), 0);
    for (const char* expected : {"--amplifier", "--scenario", "--no-adapter", "--adapter-off",
                                 "--temporary-timeout", "frames-per-notification"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

}  // namespace
}  // namespace QeltTest
