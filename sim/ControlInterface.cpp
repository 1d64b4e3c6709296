/*
 * Creates the simulator's control object, registers its test-control methods on it, and announces
 * the object after CommandControl has added its own methods to the same interface. Each handler
 * reads its arguments in signature order, validates them, acts on the Simulator, a peer, or an
 * amplifier's stream, SMP or fault state, and then sends either a plain or typed reply or an error
 * from the org.qeltble.Simulator.Error family. Amplifier settings flow from an a{sv} dictionary
 * through ToSettingText into the text form that ApplyPeerSetting parses, on a copy that replaces
 * the stored config only when every setting and the final validation pass.
 */
#include "ControlInterface.h"

#include <cmath>
#include <cstdio>

#include "Amplifier.h"
#include "CommandControl.h"
#include "PeerCatalog.h"
#include "PeerSettings.h"
#include "Simulator.h"

namespace QeltSim {

namespace {

constexpr const char* kInvalidArgs = "org.qeltble.Simulator.Error.InvalidArguments";
constexpr const char* kNotFound = "org.qeltble.Simulator.Error.NotFound";
constexpr const char* kExists = "org.qeltble.Simulator.Error.AlreadyExists";
constexpr const char* kRestarting = "org.qeltble.Simulator.Error.Restarting";

// A dictionary value as the settings' text form.
bool ToSettingText(const BusValue& value, std::string& text) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        text = *s;
        return true;
    }
    if (const auto* b = std::get_if<bool>(&value)) {
        text = *b ? "yes" : "no";
        return true;
    }
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) {
            return false;
        }
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.9g", *d);
        text = buffer;
        return true;
    }
    int64_t n = 0;
    if (AsSigned(value, n)) {
        text = std::to_string(n);
        return true;
    }
    uint64_t u = 0;
    if (AsUnsigned(value, u)) {
        text = std::to_string(u);
        return true;
    }
    // join replaces the text and succeeds even for an empty array, which yields an empty string.
    auto join = [&text](const auto& items, auto format) {
        text.clear();
        for (const auto& item : items) {
            if (!text.empty()) {
                text += ",";
            }
            text += format(item);
        }
        return true;
    };
    if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        return join(*list, [](const std::string& s) { return s; });
    }
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        return join(*bytes, [](uint8_t b) { return std::to_string(b); });
    }
    if (const auto* numbers = std::get_if<std::vector<double>>(&value)) {
        return join(*numbers, [](double d) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.9g", d);
            return std::string(buffer);
        });
    }
    return false;
}

}  // namespace

ControlInterface::ControlInterface(Simulator& simulator) : simulator_(simulator) {
    ObjectTree& tree = simulator_.ControlTree();
    tree.AddObject(kPath, false);
    tree.AddInterface(kPath, kInterface);
    Add("AddAmplifier", "sa{sv}", "o", &ControlInterface::AddAmplifier);
    Add("ConfigureAmplifier", "sa{sv}", "", &ControlInterface::ConfigureAmplifier);
    Add("RemoveAmplifier", "s", "", &ControlInterface::RemoveAmplifier);
    Add("SetAmplifierPower", "sb", "", &ControlInterface::SetAmplifierPower);
    Add("SetAdapterPowered", "b", "", &ControlInterface::SetAdapterPowered);
    Add("AddAdapter", "b", "", &ControlInterface::AddAdapter);
    Add("RemoveAdapter", "", "", &ControlInterface::RemoveAdapter);
    Add("FailNextCall", "ssss", "", &ControlInterface::FailNextCall);
    Add("ClearFailures", "", "", &ControlInterface::ClearFailures);
    Add("GetCallCount", "s", "t", &ControlInterface::GetCallCount);
    Add("GetSignalCount", "s", "t", &ControlInterface::GetSignalCount);
    Add("GetCounters", "", "a{st}", &ControlInterface::GetCounters);
    Add("ResetCounters", "", "", &ControlInterface::ResetCounters);
    Add("ListAmplifiers", "", "a(so)", &ControlInterface::ListAmplifiers);
    Add("PowerCycle", "su", "", &ControlInterface::PowerCycle);
    Add("DropNotifications", "su", "", &ControlInterface::DropNotifications);
    Add("RepeatCounter", "s", "", &ControlInterface::RepeatCounter);
    Add("StepBackCounter", "su", "", &ControlInterface::StepBackCounter);
    Add("SendWrongLengthPayload", "s", "", &ControlInterface::SendWrongLengthPayload);
    Add("Flood", "stu", "", &ControlInterface::Flood);
    Add("SmpFault", "sa{sv}", "", &ControlInterface::SmpFault);
    Add("ClearSmpFaults", "s", "", &ControlInterface::ClearSmpFaults);
    Add("RestartBlueZ", "u", "", &ControlInterface::RestartBlueZ);
    // CommandControl is created before Announce, so its methods are added to this interface before
    // the object is announced.
    commands_ = std::make_unique<CommandControl>(simulator_);
    tree.Announce(kPath);
}

ControlInterface::~ControlInterface() = default;

void ControlInterface::Add(const char* member, const char* in, const char* out,
                           int (ControlInterface::*handler)(sd_bus_message*)) {
    simulator_.ControlTree().AddMethod(
        kPath, kInterface, member,
        {in, out, [this, handler](sd_bus_message* m) { return (this->*handler)(m); }});
}

// ApplyConfig sends the error reply itself on any failure and returns false, so callers only need
// to return 1.
bool ControlInterface::ApplyConfig(sd_bus_message* call, PeerConfig& config) {
    PropertyDict dict;
    if (ReadDict(call, dict) < 0) {
        ReplyError(call, kInvalidArgs,
                   "configuration values must be strings, booleans, "
                   "numbers or arrays of them");
        return false;
    }
    // Settings go to a copy, so a rejected call leaves the caller's config untouched.
    PeerConfig candidate = config;
    // The generation first: it resets the model the other settings refine.
    const auto generation = dict.find("generation");
    // The ordered list holds the generation entry first, then the rest in the dictionary's own
    // iteration order.
    std::vector<std::pair<std::string, BusValue>> ordered;
    if (generation != dict.end()) {
        ordered.emplace_back(*generation);
    }
    for (const auto& entry : dict) {
        if (entry.first != "generation") {
            ordered.emplace_back(entry);
        }
    }
    for (const auto& [key, value] : ordered) {
        std::string text;
        std::string error;
        if (!ToSettingText(value, text)) {
            ReplyError(call, kInvalidArgs, "unsupported value type for '" + key + "'");
            return false;
        }
        if (!ApplyPeerSetting(candidate, key, text, error)) {
            ReplyError(call, kInvalidArgs, error);
            return false;
        }
    }
    std::string error;
    // Whole-configuration validation runs once, after every key has been applied, and only for
    // peers of kind Amplifier.
    if (candidate.kind == PeerKind::Amplifier && !ValidateAmplifier(candidate, error)) {
        ReplyError(call, kInvalidArgs, error);
        return false;
    }
    config = std::move(candidate);
    return true;
}

int ControlInterface::AddAmplifier(sd_bus_message* call) {
    const char* serial = nullptr;
    sd_bus_message_read_basic(call, 's', &serial);
    // The serial is checked for emptiness and for an existing peer before the dictionary is read;
    // a new amplifier starts as a Legacy model that the dictionary may change.
    if (serial[0] == '\0') {
        return ReplyError(call, kInvalidArgs, "an amplifier needs a serial number");
    }
    if (simulator_.FindPeer(serial) != nullptr) {
        return ReplyError(call, kExists, std::string("amplifier ") + serial + " exists");
    }
    PeerConfig config = MakeAmplifier(serial, Generation::Legacy);
    if (!ApplyConfig(call, config)) {
        return 1;
    }
    // The settings can give the peer a key different from the serial, so the duplicate check is
    // repeated for that key; when the key equals the serial, the earlier check has already covered
    // it.
    if (config.Key() != serial && simulator_.FindPeer(config.Key()) != nullptr) {
        return ReplyError(call, kExists, "amplifier " + config.Key() + " exists");
    }
    const auto peer = simulator_.AddPeer(config);
    sd_bus_reply_method_return(call, "o", simulator_.DevicePathOf(*peer).c_str());
    return 1;
}

int ControlInterface::ConfigureAmplifier(sd_bus_message* call) {
    const char* serial = nullptr;
    sd_bus_message_read_basic(call, 's', &serial);
    Peer* peer = simulator_.FindPeer(serial);
    if (peer == nullptr) {
        return ReplyError(call, kNotFound, std::string("no amplifier ") + serial);
    }
    PeerConfig config = peer->Config();
    // The address is captured before the dictionary is applied; a call that changes it or the key
    // is rejected, and because the peer's config is assigned only afterwards, it stays as it was.
    const std::string address = config.address;
    if (!ApplyConfig(call, config)) {
        return 1;
    }
    if (config.address != address || config.Key() != peer->Key()) {
        return ReplyError(call, kInvalidArgs, "the name and address of an amplifier are fixed");
    }
    // The config is stored before ConfigChanged is called, so that call sees the new values.
    peer->Config() = config;
    peer->ConfigChanged();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::RemoveAmplifier(sd_bus_message* call) {
    const char* serial = nullptr;
    sd_bus_message_read_basic(call, 's', &serial);
    if (!simulator_.RemovePeer(serial)) {
        return ReplyError(call, kNotFound, std::string("no amplifier ") + serial);
    }
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::SetAmplifierPower(sd_bus_message* call) {
    const char* serial = nullptr;
    int on = 0;
    sd_bus_message_read(call, "sb", &serial, &on);
    Peer* peer = simulator_.FindPeer(serial);
    if (peer == nullptr) {
        return ReplyError(call, kNotFound, std::string("no amplifier ") + serial);
    }
    simulator_.SetPeerPower(*peer, on != 0);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::SetAdapterPowered(sd_bus_message* call) {
    int on = 0;
    sd_bus_message_read_basic(call, 'b', &on);
    Adapter* adapter = simulator_.GetAdapter();
    if (adapter == nullptr) {
        return ReplyError(call, kNotFound, "there is no adapter");
    }
    adapter->SetPowered(on != 0);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::AddAdapter(sd_bus_message* call) {
    int powered = 0;
    sd_bus_message_read_basic(call, 'b', &powered);
    // A new adapter is refused while a BlueZ restart is under way, with the same Restarting error
    // that RestartBlueZ gives.
    if (simulator_.Restarting()) {
        return ReplyError(call, kRestarting, "BlueZ is restarting");
    }
    if (!simulator_.AddAdapter(powered != 0)) {
        return ReplyError(call, kExists, "the adapter exists");
    }
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::RemoveAdapter(sd_bus_message* call) {
    if (!simulator_.RemoveAdapter()) {
        return ReplyError(call, kNotFound, "there is no adapter");
    }
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::FailNextCall(sd_bus_message* call) {
    const char* method = nullptr;
    const char* object = nullptr;
    const char* errorName = nullptr;
    const char* message = nullptr;
    sd_bus_message_read(call, "ssss", &method, &object, &errorName, &message);
    // The method name must be non-empty and the error name must pass sd-bus's interface-name rule;
    // an empty object skips the path check, while any other object must be a valid object path.
    if (method[0] == '\0' || !sd_bus_interface_name_is_valid(errorName) ||
        (object[0] != '\0' && !sd_bus_object_path_is_valid(object))) {
        return ReplyError(call, kInvalidArgs,
                          "FailNextCall needs a method, an object path or \"\", and a valid "
                          "error name");
    }
    simulator_.Faults().Arm(InjectedFault{method, object, errorName, message});
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::ClearFailures(sd_bus_message* call) {
    simulator_.Faults().Clear();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::GetCallCount(sd_bus_message* call) {
    const char* method = nullptr;
    sd_bus_message_read_basic(call, 's', &method);
    const std::string wanted = method;
    uint64_t count = 0;
    // Sums every "call:" counter whose name equals the argument or ends with it right after a dot:
    // for "StartNotify", a counter call:a.b.StartNotify counts; for "Notify", it does not, because
    // the character before the match is 't', not a dot.
    for (const auto& [key, value] : simulator_.Stats().All()) {
        if (key.rfind("call:", 0) != 0) {
            continue;
        }
        const std::string name = key.substr(5);
        const bool matches = name == wanted || (name.size() > wanted.size() &&
                                                name.compare(name.size() - wanted.size(),
                                                             wanted.size(), wanted) == 0 &&
                                                name[name.size() - wanted.size() - 1] == '.');
        if (matches) {
            count += value;
        }
    }
    sd_bus_reply_method_return(call, "t", count);
    return 1;
}

int ControlInterface::GetSignalCount(sd_bus_message* call) {
    const char* member = nullptr;
    sd_bus_message_read_basic(call, 's', &member);
    const Counters& stats = simulator_.Stats();
    // An empty member returns the total "signals" counter; otherwise it returns the counter named
    // "signal:" followed by the member.
    const uint64_t count =
        member[0] == '\0' ? stats.Get("signals") : stats.Get(std::string("signal:") + member);
    sd_bus_reply_method_return(call, "t", count);
    return 1;
}

int ControlInterface::GetCounters(sd_bus_message* call) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(call, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    int r = sd_bus_message_open_container(raw, 'a', "{st}");
    // Every counter becomes one {st} entry; after the first failed append, r skips the remaining
    // steps and its error is returned instead of a reply.
    for (const auto& [key, value] : simulator_.Stats().All()) {
        if (r >= 0) {
            r = sd_bus_message_append(raw, "{st}", key.c_str(), value);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r < 0) {
        return r;
    }
    sd_bus_send(nullptr, raw, nullptr);
    return 1;
}

int ControlInterface::ResetCounters(sd_bus_message* call) {
    simulator_.Stats().Reset();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::ListAmplifiers(sd_bus_message* call) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(call, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    (void)raw;
    int r = sd_bus_message_open_container(raw, 'a', "(so)");
    // Each amplifier is listed as its key and its device object path.
    for (const auto& [key, path] : simulator_.AmplifierPaths()) {
        if (r >= 0) {
            r = sd_bus_message_append(raw, "(so)", key.c_str(), path.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(raw);
    }
    if (r < 0) {
        return r;
    }
    sd_bus_send(nullptr, raw, nullptr);
    return 1;
}

Amplifier* ControlInterface::FindAmplifier(sd_bus_message* call) {
    const char* serial = nullptr;
    sd_bus_message_read_basic(call, 's', &serial);
    // dynamic_cast yields nullptr for a peer that exists but is not an Amplifier, so such a serial
    // also gets NotFound.
    auto* amplifier = dynamic_cast<Amplifier*>(simulator_.FindPeer(serial));
    if (amplifier == nullptr) {
        ReplyError(call, kNotFound, std::string("no amplifier ") + serial);
    }
    return amplifier;
}

int ControlInterface::PowerCycle(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    uint32_t pauseMs = 0;
    sd_bus_message_read_basic(call, 'u', &pauseMs);
    // Milliseconds are widened before scaling: 5000000 ms is 5000000000 µs, which would overflow
    // 32 bits but stays exact as uint64_t.
    simulator_.PowerCycle(*amplifier, static_cast<uint64_t>(pauseMs) * 1000);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::DropNotifications(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    uint32_t count = 0;
    sd_bus_message_read_basic(call, 'u', &count);
    amplifier->Stream().DropNext(count);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::RepeatCounter(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    amplifier->Stream().RepeatCounter();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::StepBackCounter(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    uint32_t steps = 0;
    sd_bus_message_read_basic(call, 'u', &steps);
    if (steps == 0) {
        return ReplyError(call, kInvalidArgs, "StepBackCounter needs at least one step");
    }
    amplifier->Stream().StepBackCounter(steps);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::SendWrongLengthPayload(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    amplifier->Stream().SendWrongLength();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::Flood(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    uint64_t count = 0;
    uint32_t durationMs = 0;
    sd_bus_message_read(call, "tu", &count, &durationMs);
    // Either a count or a duration is enough; both zero is rejected before the stream state is
    // checked, so bad arguments report InvalidArguments even when nothing is streaming.
    if (count == 0 && durationMs == 0) {
        return ReplyError(call, kInvalidArgs, "Flood needs a count or a duration");
    }
    if (!amplifier->Stream().Running()) {
        return ReplyError(call, "org.qeltble.Simulator.Error.NotStreaming",
                          "no client has the sample notifications enabled");
    }
    amplifier->Stream().Flood(count, static_cast<uint64_t>(durationMs) * 1000);
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::SmpFault(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    PropertyDict dict;
    if (ReadDict(call, dict) < 0) {
        return ReplyError(call, kInvalidArgs,
                          "fault values must be strings, numbers or arrays of bytes");
    }
    // Qualified because, inside this member function, the unqualified name SmpFault refers to the
    // function rather than the type.
    QeltSim::SmpFault fault;
    std::string error;
    // ParseSmpFault fills fault or error; only a fault that parsed is added to the amplifier's SMP
    // fault list.
    if (!ParseSmpFault(dict, fault, error)) {
        return ReplyError(call, kInvalidArgs, error);
    }
    amplifier->Smp().Faults().Add(std::move(fault));
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::ClearSmpFaults(sd_bus_message* call) {
    Amplifier* amplifier = FindAmplifier(call);
    if (amplifier == nullptr) {
        return 1;
    }
    amplifier->Smp().Faults().Clear();
    sd_bus_reply_method_return(call, "");
    return 1;
}

int ControlInterface::RestartBlueZ(sd_bus_message* call) {
    uint32_t pauseMs = 0;
    sd_bus_message_read_basic(call, 'u', &pauseMs);
    // Fails while a restart is already under way; the pause is converted to microseconds the same
    // way as PowerCycle's.
    if (!simulator_.RestartBlueZ(static_cast<uint64_t>(pauseMs) * 1000)) {
        return ReplyError(call, kRestarting, "BlueZ is restarting");
    }
    sd_bus_reply_method_return(call, "");
    return 1;
}

}  // namespace QeltSim
