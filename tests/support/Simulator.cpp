/*
 * Runs the simulator for a test and speaks its control interface. The constructor first brings up
 * a PrivateBus, whose environment setting makes both the simulator started next and the test's own
 * sd_bus_open_system connection use the private bus; it then polls until the simulator owns
 * org.bluez and its control name. Every control call follows one path: NewCall builds the method
 * call, arguments are appended through varargs (Call) or a callback (CallWith), and Send waits for
 * the reply. Teardown reverses the order: connection, then simulator, then bus.
 */
#include "Simulator.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <stdexcept>
#include <thread>

#ifndef QELTBLE_SIM_PATH
#error "QELTBLE_SIM_PATH must name the simulator binary"
#endif

namespace QeltTest {

namespace {

constexpr const char* kService = "org.qeltble.Simulator";
constexpr const char* kPath = "/org/qeltble/Simulator";
constexpr const char* kInterface = "org.qeltble.Simulator1";

struct MessageRef {
    sd_bus_message* message = nullptr;
    ~MessageRef() { sd_bus_message_unref(message); }
};

// Any failed call leaves owned at 0, so while the bus does not answer, the name counts as unowned
// and polling goes on.
bool NameHasOwner(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name);
    if (r >= 0) {
        sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
}

}  // namespace

const char* Simulator::BinaryPath() {
    return QELTBLE_SIM_PATH;
}

Simulator::Simulator(const std::vector<std::string>& options)
    : bus_(std::make_unique<PrivateBus>()) {
    // The binary path is argv[0], and the caller's options follow in their given order.
    std::vector<std::string> argv{QELTBLE_SIM_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.Start(argv);
    try {
        // This runs after the PrivateBus has set the environment, so the system bus connection
        // reaches the private daemon.
        if (sd_bus_open_system(&connection_) < 0) {
            throw std::runtime_error("cannot connect to the private bus");
        }
        WaitForNames(std::chrono::seconds(10));
    } catch (...) {
        // The destructor does not run for a failed construction.
        sd_bus_flush_close_unref(connection_);
        connection_ = nullptr;
        process_.Stop(SIGTERM);
        throw;
    }
}

Simulator::~Simulator() {
    sd_bus_flush_close_unref(connection_);
    process_.Stop(SIGTERM);
    // The bus is ended last, only after the simulator process has been stopped.
    bus_.reset();
}

void Simulator::WaitForNames(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 10 ms until both names are owned, the simulator exits, or the deadline passes;
    // the constructor's 10 s limit allows about a thousand polls.
    while (std::chrono::steady_clock::now() < deadline) {
        if (NameHasOwner(connection_, "org.bluez") && NameHasOwner(connection_, kService)) {
            return;
        }
        int status = 0;
        // With WNOHANG, waitpid returns the PID only once the process has ended, so a crash during
        // start-up fails at once rather than after the whole limit.
        if (waitpid(process_.Pid(), &status, WNOHANG) == process_.Pid()) {
            throw std::runtime_error("qeltble-sim exited during start-up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("qeltble-sim did not take its bus names in time");
}

sd_bus_message* Simulator::NewCall(const char* member) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(connection_, &call, kService, kPath, kInterface, member) <
        0) {
        throw std::runtime_error(std::string("cannot build ") + member);
    }
    return call;
}

sd_bus_message* Simulator::Send(sd_bus_message* call, const char* member) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The timeout is in microseconds, so each control call waits at most ten seconds.
    if (sd_bus_call(connection_, call, 10'000'000, &error, &reply) < 0) {
        // Reads as "AddAmplifier failed: <error name>: <message>", with ? standing in for a
        // missing error name.
        const std::string text = std::string(member) +
                                 " failed: " + (error.name ? error.name : "?") + ": " +
                                 (error.message ? error.message : "");
        sd_bus_error_free(&error);
        throw std::runtime_error(text);
    }
    return reply;
}

sd_bus_message* Simulator::Call(const char* member, const char* signature, ...) {
    // MessageRef releases the call message when the function leaves, whether Send returns or
    // throws; only the reply is handed to the caller.
    MessageRef call{NewCall(member)};
    va_list args;
    va_start(args, signature);
    // The variadic values are passed on as a va_list, so they must match signature exactly as
    // sd_bus_message_append expects.
    const int r = sd_bus_message_appendv(call.message, signature, args);
    va_end(args);
    if (r < 0) {
        throw std::runtime_error(std::string("cannot build ") + member);
    }
    return Send(call.message, member);
}

sd_bus_message* Simulator::CallWith(const char* member,
                                    const std::function<int(sd_bus_message*)>& append) {
    MessageRef call{NewCall(member)};
    if (append(call.message) < 0) {
        throw std::runtime_error(std::string("cannot build ") + member);
    }
    return Send(call.message, member);
}

int Simulator::AppendConfig(sd_bus_message* call, const Config& config) {
    // Every value is sent as a string variant, so {"channels": "4"} becomes [{"channels", <"4">}];
    // the loop stops at the first failure, and that result is returned without closing the array.
    int r = sd_bus_message_open_container(call, 'a', "{sv}");
    for (auto entry = config.begin(); r >= 0 && entry != config.end(); ++entry) {
        r = sd_bus_message_append(call, "{sv}", entry->first.c_str(), "s", entry->second.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(call);
}

sd_bus_message* Simulator::CallWithConfig(const char* member, const std::string& serial,
                                          const Config& config) {
    return CallWith(member, [&](sd_bus_message* call) {
        // Configuration-taking control methods expect the serial first, then the a{sv}.
        const int r = sd_bus_message_append(call, "s", serial.c_str());
        return r < 0 ? r : AppendConfig(call, config);
    });
}

std::string Simulator::AddAmplifier(const std::string& serial, const Config& config) {
    MessageRef reply{CallWithConfig("AddAmplifier", serial, config)};
    const char* path = nullptr;
    // The path points into the reply, so it is copied into the returned string before the reply is
    // released; a failed read leaves it null, which yields an empty string.
    sd_bus_message_read(reply.message, "o", &path);
    return path ? path : "";
}

void Simulator::ConfigureAmplifier(const std::string& serial, const Config& config) {
    MessageRef reply{CallWithConfig("ConfigureAmplifier", serial, config)};
}

void Simulator::SmpFault(const std::string& serial, const Config& fault) {
    MessageRef reply{CallWithConfig("SmpFault", serial, fault)};
}

void Simulator::ClearSmpFaults(const std::string& serial) {
    MessageRef reply{Call("ClearSmpFaults", "s", serial.c_str())};
}

void Simulator::RemoveAmplifier(const std::string& serial) {
    MessageRef reply{Call("RemoveAmplifier", "s", serial.c_str())};
}

void Simulator::SetAmplifierPower(const std::string& serial, bool on) {
    // The b type is appended from an int, so the bool is passed as 1 or 0.
    MessageRef reply{Call("SetAmplifierPower", "sb", serial.c_str(), on ? 1 : 0)};
}

void Simulator::SetAdapterPowered(bool powered) {
    MessageRef reply{Call("SetAdapterPowered", "b", powered ? 1 : 0)};
}

void Simulator::RemoveAdapter() {
    // An empty signature sends the call with no arguments.
    MessageRef reply{Call("RemoveAdapter", "")};
}

void Simulator::AddAdapter(bool powered) {
    MessageRef reply{Call("AddAdapter", "b", powered ? 1 : 0)};
}

void Simulator::FailNextCall(const std::string& method, const std::string& object,
                             const std::string& errorName, const std::string& message) {
    MessageRef reply{Call("FailNextCall", "ssss", method.c_str(), object.c_str(), errorName.c_str(),
                          message.c_str())};
}

void Simulator::ClearFailures() {
    MessageRef reply{Call("ClearFailures", "")};
}

uint64_t Simulator::CallCount(const std::string& method) {
    MessageRef reply{Call("GetCallCount", "s", method.c_str())};
    uint64_t count = 0;
    // A reply that cannot be read as a uint64 leaves the count at 0.
    sd_bus_message_read(reply.message, "t", &count);
    return count;
}

uint64_t Simulator::SignalCount(const std::string& member) {
    MessageRef reply{Call("GetSignalCount", "s", member.c_str())};
    uint64_t count = 0;
    sd_bus_message_read(reply.message, "t", &count);
    return count;
}

std::map<std::string, uint64_t> Simulator::Counters() {
    MessageRef reply{Call("GetCounters", "")};
    std::map<std::string, uint64_t> counters;
    sd_bus_message_enter_container(reply.message, 'a', "{st}");
    const char* key = nullptr;
    uint64_t value = 0;
    // Reading returns 0 at the end of the array, which ends the loop; each key is copied into the
    // map before the reply is released.
    while (sd_bus_message_read(reply.message, "{st}", &key, &value) > 0) {
        counters[key] = value;
    }
    return counters;
}

void Simulator::ResetCounters() {
    MessageRef reply{Call("ResetCounters", "")};
}

void Simulator::RestartBlueZ(std::chrono::milliseconds pause) {
    // The pause travels as a 32-bit millisecond count.
    MessageRef reply{Call("RestartBlueZ", "u", static_cast<uint32_t>(pause.count()))};
}

void Simulator::PowerCycle(const std::string& serial, std::chrono::milliseconds pause) {
    MessageRef reply{
        Call("PowerCycle", "su", serial.c_str(), static_cast<uint32_t>(pause.count()))};
}

void Simulator::DropNotifications(const std::string& serial, uint32_t count) {
    MessageRef reply{Call("DropNotifications", "su", serial.c_str(), count)};
}

void Simulator::RepeatCounter(const std::string& serial) {
    MessageRef reply{Call("RepeatCounter", "s", serial.c_str())};
}

void Simulator::StepBackCounter(const std::string& serial, uint32_t steps) {
    MessageRef reply{Call("StepBackCounter", "su", serial.c_str(), steps)};
}

void Simulator::SendWrongLengthPayload(const std::string& serial) {
    MessageRef reply{Call("SendWrongLengthPayload", "s", serial.c_str())};
}

void Simulator::Flood(const std::string& serial, uint64_t count,
                      std::chrono::milliseconds duration) {
    // Arguments are the serial, a 64-bit count and a 32-bit millisecond duration, matching the stu
    // signature.
    MessageRef reply{
        Call("Flood", "stu", serial.c_str(), count, static_cast<uint32_t>(duration.count()))};
}

std::map<std::string, std::string> Simulator::Amplifiers() {
    MessageRef reply{Call("ListAmplifiers", "")};
    std::map<std::string, std::string> amplifiers;
    sd_bus_message_enter_container(reply.message, 'a', "(so)");
    const char* serial = nullptr;
    const char* path = nullptr;
    // Each (serial, path) pair becomes one map entry, with both strings copied before the reply is
    // released.
    while (sd_bus_message_read(reply.message, "(so)", &serial, &path) > 0) {
        amplifiers[serial] = path;
    }
    return amplifiers;
}

}  // namespace QeltTest
