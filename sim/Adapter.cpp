/*
 * Publishes an org.bluez.Adapter1 object at kPath, with its properties and methods, and drives
 * discovery and the list of Device objects beneath it. Each bus sender can own one discovery
 * session in sessions_, or hold a filter in presetFilters_ until it starts one. Any change to
 * sessions reads Discovering() first and passes that value to SessionsChanged, which acts only
 * when discovery turns on or off. While discovering, Scan runs on scanTimer_ and turns advertising
 * peers from world_ into Devices through EnsureDevice. Devices are removed only through
 * DestroyDevice.
 */
#include "Adapter.h"

#include <algorithm>

namespace QeltSim {

namespace {

constexpr const char* kAdapter = "org.bluez.Adapter1";
// Fixed identity published through the properties below; Name and the default Alias share kName.
constexpr const char* kAddress = "00:1A:7D:DA:71:13";
constexpr const char* kName = "qeltble-sim";
constexpr uint32_t kClass = 0x7C010C;
// First advertisements arrive shortly after discovery starts.
constexpr uint64_t kFirstScanUsec = 80'000;

}  // namespace

// Properties and methods are all declared before Announce is called. Peers already remembered,
// paired or trusted get a Device at once through PeerAdded. The watch token is kept so that the
// destructor can stop ClientLeft callbacks.
Adapter::Adapter(SimContext& context, bool powered, const std::vector<std::shared_ptr<Peer>>& world)
    : context_(context), powered_(powered), world_(world), scanTimer_(context.event) {
    ObjectTree& tree = context_.tree;
    tree.AddObject(kPath);
    DeclareProperties();
    tree.Announce(kPath);
    for (const auto& peer : world_) {
        PeerAdded(peer);
    }
    watchToken_ =
        context_.clients.Listen([this](const std::string& client) { ClientLeft(client); });
}

// Stops the client watch and the scan timer so that neither callback reaches this object, then
// drops the devices before the adapter's subtree is removed.
Adapter::~Adapter() {
    context_.clients.Unlisten(watchToken_);
    scanTimer_.Cancel();
    devices_.clear();
    context_.tree.RemoveSubtree(kPath);
}

void Adapter::DeclareProperties() {
    ObjectTree& tree = context_.tree;
    tree.AddInterface(kPath, kAdapter);
    // Properties declared without a setter, such as Address or Discovering, change only when this
    // class calls tree.Set.
    auto declare = [&](const char* name, const char* signature, std::optional<BusValue> value,
                       PropertySetter setter = nullptr) {
        tree.DeclareProperty(kPath, kAdapter, name, signature, std::move(value), std::move(setter));
    };
    declare("Address", "s", std::string(kAddress));
    declare("AddressType", "s", std::string("public"));
    declare("Name", "s", std::string(kName));
    // An empty alias publishes kName while alias_ itself stays empty; for example, setting ""
    // shows "qeltble-sim" again.
    declare("Alias", "s", std::string(kName), [this](const BusValue& value, sd_bus_error*) {
        alias_ = std::get<std::string>(value);
        context_.tree.Set(kPath, kAdapter, "Alias", alias_.empty() ? std::string(kName) : alias_);
        return 0;
    });
    // Class reads 0 while unpowered, and SetPowered switches it between 0 and kClass.
    declare("Class", "u", powered_ ? kClass : 0u);
    declare("Powered", "b", powered_, [this](const BusValue& value, sd_bus_error* error) {
        return SetPoweredProperty(value, error);
    });
    // Discoverable is the only plain flag that is refused while unpowered; the other setters below
    // store any value given.
    declare("Discoverable", "b", false, [this](const BusValue& value, sd_bus_error* error) {
        if (!powered_) {
            return sd_bus_error_set(error, "org.bluez.Error.NotReady", "Resource Not Ready");
        }
        context_.tree.Set(kPath, kAdapter, "Discoverable", value);
        return 0;
    });
    declare("DiscoverableTimeout", "u", 180u, [this](const BusValue& value, sd_bus_error*) {
        context_.tree.Set(kPath, kAdapter, "DiscoverableTimeout", value);
        return 0;
    });
    declare("Pairable", "b", false, [this](const BusValue& value, sd_bus_error*) {
        context_.tree.Set(kPath, kAdapter, "Pairable", value);
        return 0;
    });
    declare("PairableTimeout", "u", 0u, [this](const BusValue& value, sd_bus_error*) {
        context_.tree.Set(kPath, kAdapter, "PairableTimeout", value);
        return 0;
    });
    declare("Discovering", "b", false);
    declare("UUIDs", "as",
            std::vector<std::string>{
                "00001801-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb",
                "0000110e-0000-1000-8000-00805f9b34fb", "00001200-0000-1000-8000-00805f9b34fb",
                "00001800-0000-1000-8000-00805f9b34fb"});
    declare("Modalias", "s", std::string("usb:v1D6Bp0246d0542"));
    declare("Roles", "as", std::vector<std::string>{"central", "peripheral"});

    // Each entry gives the input signature, the output signature and the handler.
    tree.AddMethod(kPath, kAdapter, "StartDiscovery",
                   {"", "", [this](sd_bus_message* m) { return StartDiscovery(m); }});
    tree.AddMethod(kPath, kAdapter, "StopDiscovery",
                   {"", "", [this](sd_bus_message* m) { return StopDiscovery(m); }});
    tree.AddMethod(kPath, kAdapter, "SetDiscoveryFilter",
                   {"a{sv}", "", [this](sd_bus_message* m) { return SetDiscoveryFilter(m); }});
    tree.AddMethod(kPath, kAdapter, "GetDiscoveryFilters",
                   {"", "as", [this](sd_bus_message* m) { return GetDiscoveryFilters(m); }});
    tree.AddMethod(kPath, kAdapter, "RemoveDevice",
                   {"o", "", [this](sd_bus_message* m) { return RemoveDevice(m); }});
}

// Pairable follows whether a default agent exists, which overrides any value a client set through
// the property.
void Adapter::DefaultAgentChanged(bool present) {
    context_.tree.Set(kPath, kAdapter, "Pairable", present);
}

int Adapter::SetPoweredProperty(const BusValue& value, sd_bus_error* /*error*/) {
    SetPowered(std::get<bool>(value));
    return 0;
}

// Returns early when nothing changes. Powering on restores only Class and Powered, so earlier
// discovery sessions are not revived. When powering off, Discovering() is read before the sessions
// are cleared, so DiscoveryEnded runs only if discovery was actually on.
void Adapter::SetPowered(bool powered) {
    if (powered == powered_) {
        return;
    }
    powered_ = powered;
    ObjectTree& tree = context_.tree;
    if (powered_) {
        tree.SetMany(kPath, kAdapter, {{"Class", BusValue(kClass)}, {"Powered", BusValue(true)}});
        return;
    }
    // Powering down ends every discovery session and every link.
    const bool wasDiscovering = Discovering();
    sessions_.clear();
    presetFilters_.clear();
    scanTimer_.Cancel();
    for (auto& device : devices_) {
        device->AdapterPoweredOff();
    }
    if (wasDiscovering) {
        DiscoveryEnded();
    }
    tree.SetMany(
        kPath, kAdapter,
        {{"Discovering", BusValue(false)}, {"Class", BusValue(0u)}, {"Powered", BusValue(false)}});
}

// Each bus sender may hold one session; a second StartDiscovery from the same sender gets
// InProgress. A preset filter, whether from SetDiscoveryFilter or kept by StopDiscovery, moves
// into the new session. The reply is sent before SessionsChanged updates Discovering.
int Adapter::StartDiscovery(sd_bus_message* call) {
    if (!powered_) {
        return ReplyError(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    const std::string client = sd_bus_message_get_sender(call);
    if (sessions_.count(client) != 0) {
        return ReplyError(call, "org.bluez.Error.InProgress", "Operation already in progress");
    }
    const bool wasDiscovering = Discovering();
    Client session;
    const auto preset = presetFilters_.find(client);
    if (preset != presetFilters_.end()) {
        session = preset->second;
        presetFilters_.erase(preset);
    }
    session.discovering = true;
    sessions_[client] = session;
    sd_bus_reply_method_return(call, "");
    SessionsChanged(wasDiscovering);
    return 1;
}

// Only the sender that started a session can stop it; other senders get Failed.
int Adapter::StopDiscovery(sd_bus_message* call) {
    if (!powered_) {
        return ReplyError(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    const std::string client = sd_bus_message_get_sender(call);
    const auto it = sessions_.find(client);
    if (it == sessions_.end()) {
        return ReplyError(call, "org.bluez.Error.Failed", "No discovery started");
    }
    const bool wasDiscovering = Discovering();
    // BlueZ keeps the client's filter for its next StartDiscovery.
    if (it->second.filter) {
        presetFilters_[client].filter = it->second.filter;
    }
    sessions_.erase(it);
    sd_bus_reply_method_return(call, "");
    SessionsChanged(wasDiscovering);
    return 1;
}

// When Parse leaves the filter empty, a running session becomes unfiltered, and a sender without a
// session loses its preset. A non-empty filter either replaces the session's filter or is stored
// as a preset for the next StartDiscovery.
int Adapter::SetDiscoveryFilter(sd_bus_message* call) {
    if (!powered_) {
        return ReplyError(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    PropertyDict dict;
    std::optional<DiscoveryFilter> filter;
    if (ReadDict(call, dict) < 0 || !DiscoveryFilter::Parse(dict, filter)) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    const std::string client = sd_bus_message_get_sender(call);
    const auto session = sessions_.find(client);
    if (session != sessions_.end()) {
        session->second.filter = filter;
    } else if (filter) {
        presetFilters_[client].filter = filter;
    } else {
        presetFilters_.erase(client);
    }
    sd_bus_reply_method_return(call, "");
    return 1;
}

// Builds the reply by hand so that AppendValue can write the key list. Works whether or not the
// adapter is powered. MessagePtr releases the reply after it is sent.
int Adapter::GetDiscoveryFilters(sd_bus_message* call) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_return(call, &raw) < 0) {
        return -ENOMEM;
    }
    MessagePtr reply(raw);
    AppendValue(raw, DiscoveryFilterKeys());
    sd_bus_send(context_.tree.Bus(), raw, nullptr);
    return 1;
}

// An unknown path is checked before power, so DoesNotExist takes priority over NotReady.
int Adapter::RemoveDevice(sd_bus_message* call) {
    const char* path = nullptr;
    sd_bus_message_read(call, "o", &path);
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [path](const auto& device) { return device->Path() == path; });
    if (it == devices_.end()) {
        return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    if (!powered_) {
        return ReplyError(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    Device& device = **it;
    if (device.Connected()) {
        // Removed once the link is down, after BlueZ's disconnect timer.
        std::shared_ptr<sd_bus_message> reply(sd_bus_message_ref(call), sd_bus_message_unref);
        device.RequestDisconnect(MessagePtr(), [this, &device, reply] {
            sd_bus_reply_method_return(reply.get(), "");
            DestroyDevice(device);
        });
        return 1;
    }
    sd_bus_reply_method_return(call, "");
    DestroyDevice(device);
    return 1;
}

// Any preset filter is dropped, even for a client that never started discovery.
void Adapter::ClientLeft(const std::string& client) {
    presetFilters_.erase(client);
    const auto it = sessions_.find(client);
    if (it == sessions_.end()) {
        return;
    }
    const bool wasDiscovering = Discovering();
    sessions_.erase(it);
    SessionsChanged(wasDiscovering);
}

// Acts only on edges. The first session sets Discovering and schedules the first Scan after
// kFirstScanUsec (80 ms). When the last session goes, the timer is cancelled and DiscoveryEnded
// runs before Discovering turns false.
void Adapter::SessionsChanged(bool wasDiscovering) {
    const bool discovering = Discovering();
    if (discovering && !wasDiscovering) {
        context_.tree.Set(kPath, kAdapter, "Discovering", true);
        scanTimer_.Start(kFirstScanUsec, [this] { Scan(); });
    } else if (!discovering && wasDiscovering) {
        scanTimer_.Cancel();
        DiscoveryEnded();
        context_.tree.Set(kPath, kAdapter, "Discovering", false);
    }
}

void Adapter::DiscoveryEnded() {
    for (auto& device : devices_) {
        device->DiscoveryStopped();
    }
    // A temporary device whose advertisements were not connectable is of
    // no further use: BlueZ removes it at once.
    std::vector<Device*> doomed;
    for (auto& device : devices_) {
        if (device->Temporary() && !device->SeenConnectable() && !device->Connected()) {
            doomed.push_back(device.get());
        }
    }
    for (Device* device : doomed) {
        DestroyDevice(*device);
    }
}

// The report flags are ORed across sessions: filtered if any session has a filter, and
// duplicateData if any filter asks for it. A peer is wanted if any session is unfiltered or any
// filter passes. For example, with one unfiltered session and one filtered session, every
// advertising peer is heard. Each peer gets one RSSI draw per scan, shared by all sessions.
void Adapter::Scan() {
    Device::HeardReport report;
    for (const auto& [client, session] : sessions_) {
        report.filtered = report.filtered || session.filter.has_value();
        report.duplicateData =
            report.duplicateData || (session.filter && session.filter->duplicateData);
    }
    for (const auto& peer : world_) {
        if (!peer->Advertising()) {
            continue;
        }
        const int16_t rssi = peer->HeardRssi(context_.random);
        const bool wanted = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
            return !s.second.filter || s.second.filter->Passes(peer->Config(), rssi);
        });
        if (wanted) {
            EnsureDevice(peer).Heard(rssi, report);
        }
    }
    // Scan reschedules itself every scanIntervalUsec until SessionsChanged or SetPowered cancels
    // the timer.
    scanTimer_.Start(context_.timings.scanIntervalUsec, [this] { Scan(); });
}

void Adapter::PeerAdded(const std::shared_ptr<Peer>& peer) {
    // Other peers get a Device only when a scan hears them.
    if (peer->Config().remembered || peer->Config().paired || peer->Config().trusted) {
        EnsureDevice(peer).Announce();
    }
}

void Adapter::PeerPowerChanged(Peer& peer) {
    Device* device = FindDevice(peer);
    if (device != nullptr) {
        device->PeerPowerChanged();
    }
}

// Matches by Peer identity, not by address, with a linear search.
Device* Adapter::FindDevice(const Peer& peer) {
    for (auto& device : devices_) {
        if (&device->GetPeer() == &peer) {
            return device.get();
        }
    }
    return nullptr;
}

// Only non-temporary devices are written back. Paired and Trusted are only ever raised here, never
// cleared: a property reading false keeps the earlier config value.
void Adapter::StoreDevices() {
    for (const auto& device : devices_) {
        if (device->Temporary()) {
            continue;
        }
        PeerConfig& config = device->GetPeer().Config();
        config.remembered = true;
        for (auto [name, flag] :
             {std::pair{"Paired", &config.paired}, {"Trusted", &config.trusted}}) {
            const BusValue* value = context_.tree.Get(device->Path(), "org.bluez.Device1", name);
            if (value != nullptr && std::get<bool>(*value)) {
                *flag = true;
            }
        }
    }
}

// Keeps at most one Device per Peer. The expiry callback lets a Device ask to be destroyed through
// the same path as RemoveDevice.
Device& Adapter::EnsureDevice(const std::shared_ptr<Peer>& peer) {
    if (Device* device = FindDevice(*peer)) {
        return *device;
    }
    devices_.push_back(std::make_unique<Device>(
        context_, kPath, peer, *this, [this](Device& expired) { DestroyDevice(expired); }));
    return *devices_.back();
}

// Does nothing for a device that is not in the list, so a repeated call for the same device has no
// effect.
void Adapter::DestroyDevice(Device& device) {
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&device](const auto& d) { return d.get() == &device; });
    if (it != devices_.end()) {
        // Keep the object alive until this call's frames have unwound.
        std::unique_ptr<Device> doomed = std::move(*it);
        devices_.erase(it);
    }
}

}  // namespace QeltSim
