// How fast a bare sd-bus consumer receives sample notifications from the
// simulator in flood mode, and what each notification costs in CPU: the
// consumer, the simulator and the bus daemon. Figures are printed as
// counters; nothing here fails on a slow machine.
#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "CpuTime.h"
#include "Simulator.h"

namespace {

using Qelt::BLE::Bench::ProcessCpuSeconds;
using Qelt::BLE::Bench::ThreadCpuSeconds;

// The serial of the only amplifier the simulator starts. It also names the simulator's flood
// counters read below.
constexpr const char* kSerial = "ZZ-9999.00.01";
// The UUID FindSampleCharacteristic compares against to pick the characteristic whose
// notifications are counted.
constexpr const char* kSamples = "b5211406-449f-4ba0-a651-b887924b81e8";

// Only OnValue updates these fields, and it runs inside sd_bus_process on the benchmark thread, so
// plain fields suffice.
struct Consumer {
    uint64_t received = 0;
    size_t bytes = 0;
    // The arrival time of the latest notification. It ends the timed span of an iteration.
    std::chrono::steady_clock::time_point last;

    // Parses a PropertiesChanged signal: first the interface name, then the changed-properties
    // dictionary. Each "Value" entry that holds a byte array counts as one notification, and bytes
    // records its size. It returns 0 in every case, including a message it cannot parse, which
    // then simply goes uncounted.
    static int OnValue(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Consumer*>(userdata);
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0 ||
            sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
            return 0;
        }
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* name = nullptr;
            sd_bus_message_read(m, "s", &name);
            // Entering the variant as "ay" fails when Value holds another type. Such an entry is
            // then skipped like any other property.
            if (std::string(name) == "Value" && sd_bus_message_enter_container(m, 'v', "ay") > 0) {
                const void* data = nullptr;
                size_t size = 0;
                sd_bus_message_read_array(m, 'y', &data, &size);
                self->bytes = size;
                ++self->received;
                self->last = std::chrono::steady_clock::now();
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            // Leaves the dictionary entry on both paths, so the next enter_container reads the
            // following entry.
            sd_bus_message_exit_container(m);
        }
        return 0;
    }
};

// Fetches every object from BlueZ's ObjectManager. For each path under the device it then reads
// the UUID with a separate property call. Returns the matching path, or an empty string when the
// call fails or nothing matches; an empty result keeps the caller's WaitUntil polling.
std::string FindSampleCharacteristic(sd_bus* bus, const std::string& device) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string found;
    if (sd_bus_call_method(bus, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects", &error, &reply, "") < 0) {
        sd_bus_error_free(&error);
        return found;
    }
    sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        const char* path = nullptr;
        sd_bus_message_read(reply, "o", &path);
        char* uuid = nullptr;
        // rfind at position 0 is a prefix test. The trailing slash keeps a device path like
        // ".../d1" from matching ".../d10/...".
        if (std::string(path).rfind(device + "/", 0) == 0 &&
            sd_bus_get_property_string(bus, "org.bluez", path, "org.bluez.GattCharacteristic1",
                                       "UUID", nullptr, &uuid) >= 0) {
            if (std::string(uuid) == kSamples) {
                found = path;
            }
            free(uuid);
        }
        // Skips the interfaces dictionary unread, because the UUID came from the separate property
        // call.
        sd_bus_message_skip(reply, "a{sa{sv}}");
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return found;
}

// Pumps the bus until done() holds or the limit passes, and does not report which one happened.
// When no message is pending it blocks in sd_bus_wait for at most 20 ms, so done() is checked
// again at least that often.
void WaitUntil(sd_bus* bus, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (sd_bus_process(bus, nullptr) == 0) {
            sd_bus_wait(bus, 20'000);
        }
    }
}

// First brings BlueZ to the amplifier: discovery, the device object, Connect, the sample
// characteristic, the subscription and a first notification. Only then does the loop time one
// flood. range(0) is the flood length in milliseconds, 3000 as registered below.
void BM_SimulatorFloodToBareConsumer(benchmark::State& state) {
    const auto duration = std::chrono::milliseconds(state.range(0));
    // 15 slots of 3 bytes: 45-byte notifications.
    QeltTest::Simulator sim({"--no-default-devices", "--scan-interval-ms", "50", "--amplifier",
                             kSerial, "--set", "channels=15", "--set",
                             "channel-types=1,1,1,1,1,1,1,1,1,1,1,1,1,1,5", "--set",
                             "frames-per-notification=1", "--set", "sampling-rate=10"});
    // The object path the simulator lists for kSerial; at() throws when kSerial is not listed.
    const std::string device = sim.Amplifiers().at(kSerial);
    sd_bus* bus = nullptr;
    sd_bus_open_system(&bus);
    // These calls pass no reply or error, so their failures go unchecked. Instead, each following
    // WaitUntil bounds its stage with a time limit.
    sd_bus_call_method(bus, "org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery",
                       nullptr, nullptr, "");
    // Once the amplifier was heard, BlueZ has its object to connect to.
    WaitUntil(
        bus,
        [&] {
            char* address = nullptr;
            // The property read succeeds only once BlueZ has the device object. address is freed
            // on both outcomes.
            const int r =
                sd_bus_get_property_string(bus, "org.bluez", device.c_str(), "org.bluez.Device1",
                                           "Address", nullptr, &address);
            free(address);
            return r >= 0;
        },
        std::chrono::seconds(10));
    sd_bus_call_method(bus, "org.bluez", device.c_str(), "org.bluez.Device1", "Connect", nullptr,
                       nullptr, "");
    std::string samples;
    // Assigns inside the predicate, so samples keeps the path once it is found.
    WaitUntil(
        bus, [&] { return !(samples = FindSampleCharacteristic(bus, device)).empty(); },
        std::chrono::seconds(10));
    Consumer consumer;
    sd_bus_slot* slot = nullptr;
    // The match is added before StartNotify, so the first notifications are caught.
    sd_bus_match_signal(bus, &slot, "org.bluez", samples.c_str(), "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", Consumer::OnValue, &consumer);
    sd_bus_call_method(bus, "org.bluez", samples.c_str(), "org.bluez.GattCharacteristic1",
                       "StartNotify", nullptr, nullptr, "");
    // Waits for a regular notification at the low sampling rate, which shows the subscription
    // works before the flood.
    WaitUntil(
        bus, [&] { return consumer.received > 0; }, std::chrono::seconds(5));

    for (auto _ : state) {
        // The counts are differences from this point, so notifications received during setup are
        // excluded.
        const uint64_t before = consumer.received;
        const double consumerCpu = ThreadCpuSeconds();
        const double simCpu = ProcessCpuSeconds(sim.Pid());
        const double busCpu = ProcessCpuSeconds(sim.Bus().Pid());
        const auto start = std::chrono::steady_clock::now();
        sim.Flood(kSerial, 0, duration);
        // Receive while the simulator floods, then until every notification
        // it sent has arrived.
        WaitUntil(
            bus, [&] { return std::chrono::steady_clock::now() - start > duration; },
            std::chrono::seconds(60));
        const std::string finished = std::string("floods-finished:") + kSerial;
        // Polls the simulator's counters every 10 ms until it reports the flood finished; only
        // then is the flood count final.
        while (sim.Counters().count(finished) == 0) {
            WaitUntil(
                bus, [] { return false; }, std::chrono::seconds(0));
            usleep(10'000);
        }
        const uint64_t sent = sim.Counters().at(std::string("flood:") + kSerial);
        // Gives up after 60 s if some notifications never arrive. The figures below then rest on
        // what did arrive.
        WaitUntil(
            bus, [&] { return consumer.received - before >= sent; }, std::chrono::seconds(60));
        // The span ends at the last arrival, not now, so waiting after it is excluded. For
        // example, 30000 notifications with the last at 3.2 s give 9375 per second.
        const double seconds = std::chrono::duration<double>(consumer.last - start).count();
        const double count = static_cast<double>(consumer.received - before);
        state.SetIterationTime(seconds);
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["notifications"] = count;
        state.counters["notifications_per_s"] = count / seconds;
        state.counters["bytes_each"] = static_cast<double>(consumer.bytes);
        // This thread's CPU alone, because the handling runs in sd_bus_process here. Divided by
        // notifications received, not by those sent.
        state.counters["consumer_us_each"] = (ThreadCpuSeconds() - consumerCpu) * 1e6 / count;
        state.counters["simulator_us_each"] = (ProcessCpuSeconds(sim.Pid()) - simCpu) * 1e6 / count;
        state.counters["daemon_us_each"] =
            (ProcessCpuSeconds(sim.Bus().Pid()) - busCpu) * 1e6 / count;
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

// Iterations(1) runs the timed loop once. UseManualTime reports the SetIterationTime span, in
// milliseconds.
BENCHMARK(BM_SimulatorFloodToBareConsumer)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
