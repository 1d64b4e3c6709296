/*
 * Implements the Device1 object for one peer. The constructor registers its path, properties and
 * methods in the shared object tree, and the destructor answers any calls still waiting and
 * removes the subtree. Heard refreshes RSSI, TxPower, Name and advertising data from each
 * advertisement report and restarts the temporary timer. Connect keeps the call until linkTimer_
 * fires. LinkEstablished, ServicesDiscovered, ExportServices and StartGatt then bring up the GATT
 * database and the battery plugin in that order. Disconnect goes through RequestDisconnect and the
 * disconnect timer to LinkLost, which takes these down in reverse order; linkTimer_ schedules only
 * one set-up or discovery step at a time.
 */
#include "Device.h"

#include <algorithm>
#include <cstdlib>

#include "Adapter.h"

namespace QeltSim {

namespace {

constexpr const char* kDevice = "org.bluez.Device1";

// Copies the configured manufacturer data into a std::map, the value stored in the a{qv} property;
// entries come out ordered by key, and if the source holds a key twice only its first entry is
// kept.
std::map<uint16_t, Bytes> ManufacturerData(const PeerConfig& config) {
    return std::map<uint16_t, Bytes>(config.manufacturerData.begin(),
                                     config.manufacturerData.end());
}

// The same copy for service data, keyed by the UUID string and stored as the a{sv} property.
std::map<std::string, Bytes> ServiceData(const PeerConfig& config) {
    return std::map<std::string, Bytes>(config.serviceData.begin(), config.serviceData.end());
}

}  // namespace

// Replaces colons only after the adapter part, so the adapter path stays as given:
// "/org/bluez/hci0" with "AA:BB:CC:DD:EE:FF" gives "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
std::string Device::PathFor(const std::string& adapterPath, const std::string& address) {
    std::string path = adapterPath + "/dev_" + address;
    for (size_t i = adapterPath.size(); i < path.size(); ++i) {
        if (path[i] == ':') {
            path[i] = '_';
        }
    }
    return path;
}

// path_ is built from the `peer` parameter before peer_ takes it over, which depends on path_
// being declared before peer_; temporary_ starts true only for a peer that is neither remembered,
// paired nor trusted.
Device::Device(SimContext& context, const std::string& adapterPath, std::shared_ptr<Peer> peer,
               Adapter& adapter, std::function<void(Device&)> onExpired)
    : context_(context),
      adapterPath_(adapterPath),
      path_(PathFor(adapterPath, peer->Config().address)),
      peer_(std::move(peer)),
      battery_(context, path_),
      adapter_(adapter),
      onExpired_(std::move(onExpired)),
      temporaryTimer_(context.event),
      linkTimer_(context.event),
      disconnectTimer_(context.event),
      temporary_(!peer_->Config().remembered && !peer_->Config().paired &&
                 !peer_->Config().trusted) {
    // The object is only added to the tree here; it reaches the bus later through Announce, which
    // Heard calls.
    context_.tree.AddObject(path_);
    DeclareProperties();
    DeclareMethods();
}

// Every caller still waiting gets an answer: a pending Connect fails as cancelled and each pending
// Disconnect succeeds. The peer is detached only when the database was linked, as in LinkLost, but
// no Connected change is signalled.
Device::~Device() {
    if (pendingConnect_) {
        sd_bus_reply_method_errorf(pendingConnect_.get(), "org.bluez.Error.Failed",
                                   "br-connection-canceled");
    }
    for (const auto& call : pendingDisconnects_) {
        sd_bus_reply_method_return(call.get(), "");
    }
    if (linkUp_) {
        if (gatt_ && gatt_->Linked()) {
            peer_->Detach();
        }
        peer_->SetLinked(false);
    }
    battery_.LinkDown();
    // Destroying the database first lets it remove its own objects in its order before the rest of
    // the subtree goes.
    gatt_.reset();
    context_.tree.RemoveSubtree(path_);
}

// Precedence: the alias set through the property, then the configured alias, then a non-empty
// name, then the address with dashes, so "AA:BB:CC:DD:EE:FF" becomes "AA-BB-CC-DD-EE-FF".
std::string Device::CurrentAlias() const {
    const PeerConfig& config = peer_->Config();
    if (!alias_.empty()) {
        return alias_;
    }
    if (!config.alias.empty()) {
        return config.alias;
    }
    if (config.name && !config.name->empty()) {
        return *config.name;
    }
    std::string alias = config.address;
    for (char& c : alias) {
        if (c == ':') {
            c = '-';
        }
    }
    return alias;
}

// Each property is declared with its D-Bus signature; a std::nullopt value leaves it without a
// value until something sets it. Only Alias, Trusted and Blocked take a setter, so clients can
// write just those three.
void Device::DeclareProperties() {
    const PeerConfig& config = peer_->Config();
    ObjectTree& tree = context_.tree;
    tree.AddInterface(path_, kDevice);
    auto declare = [&](const char* name, const char* signature, std::optional<BusValue> value,
                       PropertySetter setter = nullptr) {
        tree.DeclareProperty(path_, kDevice, name, signature, std::move(value), std::move(setter));
    };
    declare("Address", "s", config.address);
    declare("AddressType", "s", config.addressType);
    declare("Name", "s",
            config.name ? std::optional<BusValue>(*config.name) : std::optional<BusValue>());
    declare("Alias", "s", CurrentAlias(), [this](const BusValue& value, sd_bus_error*) {
        // Writing an empty alias clears the override, and the value shown falls back through
        // CurrentAlias to the configured alias, the name or the address.
        alias_ = std::get<std::string>(value);
        context_.tree.Set(path_, kDevice, "Alias", CurrentAlias());
        return 0;
    });
    declare("Class", "u",
            config.deviceClass ? std::optional<BusValue>(*config.deviceClass) : std::nullopt);
    declare("Appearance", "q",
            config.appearance ? std::optional<BusValue>(*config.appearance) : std::nullopt);
    declare("Icon", "s", config.icon.empty() ? std::nullopt : std::optional<BusValue>(config.icon));
    declare("Paired", "b", config.paired);
    // Bonded starts as Paired, and Pair sets both together.
    declare("Bonded", "b", config.paired);
    // Writing true makes the device permanent; writing false later does not make it temporary
    // again.
    declare("Trusted", "b", config.trusted, [this](const BusValue& value, sd_bus_error*) {
        const bool trusted = std::get<bool>(value);
        context_.tree.Set(path_, kDevice, "Trusted", trusted);
        if (trusted) {
            SetTemporary(false);
        }
        return 0;
    });
    declare("Blocked", "b", false, [this](const BusValue& value, sd_bus_error*) {
        context_.tree.Set(path_, kDevice, "Blocked", std::get<bool>(value));
        return 0;
    });
    declare("LegacyPairing", "b", false);
    declare("RSSI", "n", std::nullopt);
    declare("Connected", "b", false);
    declare("UUIDs", "as", config.uuids);
    declare("Modalias", "s", std::nullopt);
    declare("Adapter", "o", ObjectPath{adapterPath_});
    declare("ManufacturerData", "a{qv}", std::nullopt);
    declare("ServiceData", "a{sv}", std::nullopt);
    declare("TxPower", "n", std::nullopt);
    declare("ServicesResolved", "b", false);
    if (!config.remembered) {
        // Known only from advertisements: BlueZ keeps no advertising data of
        // remembered devices until it hears them again.
        if (!config.manufacturerData.empty()) {
            tree.Set(path_, kDevice, "ManufacturerData", ManufacturerData(config));
        }
        if (!config.serviceData.empty()) {
            tree.Set(path_, kDevice, "ServiceData", ServiceData(config));
        }
    }
}

void Device::Announce() {
    context_.tree.Announce(path_);
}

void Device::Heard(int16_t rssi, const HeardReport& report) {
    const PeerConfig& config = peer_->Config();
    ObjectTree& tree = context_.tree;
    // Taken from the configuration at the time of this report, so a peer that stops being
    // connectable shows it at its next advertisement.
    seenConnectable_ = config.connectable;
    // Without a discovery filter BlueZ reports a new RSSI only when it moved
    // by 8 dBm or more; with one (any client's), every report signals it.
    std::vector<std::pair<std::string, std::optional<BusValue>>> every;
    std::vector<std::pair<std::string, std::optional<BusValue>>> changes;
    // nullptr means RSSI has no value, as for a device never heard or after DiscoveryStopped, so
    // the first report always sets it.
    const BusValue* current = tree.Get(path_, kDevice, "RSSI");
    if (report.filtered) {
        every.emplace_back("RSSI", BusValue(rssi));
    } else if (current == nullptr || std::abs(std::get<int16_t>(*current) - rssi) >= 8) {
        changes.emplace_back("RSSI", BusValue(rssi));
    }
    // TxPower is offered with every report; unlike the entries in `every`, it is not named as one
    // to signal regardless.
    if (config.txPower) {
        changes.emplace_back("TxPower", BusValue(*config.txPower));
    }
    // With DuplicateData asked for, the advertising data is signalled anew
    // with every report.
    auto& data = report.duplicateData ? every : changes;
    if (!config.manufacturerData.empty()) {
        data.emplace_back("ManufacturerData", BusValue(ManufacturerData(config)));
    }
    if (!config.serviceData.empty()) {
        data.emplace_back("ServiceData", BusValue(ServiceData(config)));
    }
    // Name is filled in only while it has no value, so a name learned once is not offered again.
    if (config.name && tree.Get(path_, kDevice, "Name") == nullptr) {
        changes.emplace_back("Name", BusValue(*config.name));
    }
    // One PropertiesChanged, as BlueZ gathers the changes of one report.
    std::vector<std::string> signalled;
    // Moved entries are also named in `signalled`, which is what makes them signalled even when
    // their value is unchanged.
    for (auto& entry : every) {
        signalled.push_back(entry.first);
        changes.push_back(std::move(entry));
    }
    tree.SetMany(path_, kDevice, changes, signalled);
    // Announcing after the update means a device heard for the first time goes on the bus with
    // this report's values.
    Announce();
    // Each report pushes expiry back, so a temporary device goes only after a full
    // temporaryTimeoutUsec without being heard.
    if (temporary_) {
        RestartTemporaryTimer();
    }
}

void Device::DiscoveryStopped() {
    // Both values are cleared in a single property change.
    context_.tree.SetMany(path_, kDevice, {{"RSSI", std::nullopt}, {"TxPower", std::nullopt}});
}

void Device::SetTemporary(bool temporary) {
    // Returning when nothing changes keeps a running timer from being restarted by repeated calls.
    if (temporary_ == temporary) {
        return;
    }
    temporary_ = temporary;
    if (temporary_) {
        RestartTemporaryTimer();
    } else {
        temporaryTimer_.Cancel();
    }
}

void Device::RestartTemporaryTimer() {
    temporaryTimer_.Start(context_.timings.temporaryTimeoutUsec, [this] {
        const BusValue* connected = context_.tree.Get(path_, kDevice, "Connected");
        // A device that is connected when the timer fires is kept, and the timer is not rearmed
        // here; only a later Heard or SetTemporary(true) starts it again.
        if (temporary_ && !(connected && std::get<bool>(*connected))) {
            // Copy: the call destroys this object, and with it the member.
            const auto expired = onExpired_;
            // Nothing after this call may touch a member.
            expired(*this);
        }
    });
}

// The first four methods take no arguments; the two profile methods take a string and always
// answer NotAvailable.
void Device::DeclareMethods() {
    ObjectTree& tree = context_.tree;
    tree.AddMethod(path_, kDevice, "Connect",
                   {"", "", [this](sd_bus_message* m) { return Connect(m); }});
    tree.AddMethod(path_, kDevice, "Disconnect",
                   {"", "", [this](sd_bus_message* m) { return Disconnect(m); }});
    tree.AddMethod(path_, kDevice, "Pair", {"", "", [this](sd_bus_message* m) { return Pair(m); }});
    tree.AddMethod(path_, kDevice, "CancelPairing",
                   {"", "", [this](sd_bus_message* m) { return CancelPairing(m); }});
    tree.AddMethod(path_, kDevice, "ConnectProfile", {"s", "", [](sd_bus_message* m) {
                                                          return ReplyError(
                                                              m, "org.bluez.Error.NotAvailable",
                                                              "Operation currently not available");
                                                      }});
    tree.AddMethod(path_, kDevice, "DisconnectProfile",
                   {"s", "", [](sd_bus_message* m) {
                        return ReplyError(m, "org.bluez.Error.NotAvailable",
                                          "Operation currently not available");
                    }});
}

// Connect on a link that is already up succeeds at once. Otherwise it refuses when the adapter is
// unpowered or another Connect waits. Failing that, the call is kept and answered by
// FinishConnect; returning 1 without a reply defers the answer.
int Device::Connect(sd_bus_message* call) {
    if (linkUp_) {
        sd_bus_reply_method_return(call, "");
        return 1;
    }
    if (!adapter_.Powered()) {
        // A BR/EDR device's profiles are refused up front; an LE connection
        // fails creating its socket, as the kernel has no route to a
        // powered-off controller.
        if (peer_->Config().kind == PeerKind::Headset) {
            return ReplyError(call, "org.bluez.Error.NotReady",
                              "br-connection-adapter-not-powered");
        }
        return ReplyError(call, "org.bluez.Error.Failed", "Input/output error");
    }
    if (pendingConnect_) {
        return ReplyError(call, "org.bluez.Error.Failed", "Operation already in progress");
    }
    // A device that is connected to on purpose is kept.
    SetTemporary(false);
    pendingConnect_ = RefMessage(call);
    TryEstablish();
    return 1;
}

// The guard makes extra calls, such as one from PeerPowerChanged, harmless: nothing to do without
// a waiting call or while set-up is already scheduled. The callback checks again because the peer
// or the adapter may change during the delay.
void Device::TryEstablish() {
    // An LE connection is made when the peripheral is heard advertising;
    // until then the call waits, bounded only by the caller's time-out.
    if (!pendingConnect_ || !peer_->Connectable() || linkTimer_.Pending()) {
        return;
    }
    linkTimer_.Start(context_.timings.connectDelayUsec, [this] {
        if (!pendingConnect_ || !peer_->Connectable() || !adapter_.Powered()) {
            return;
        }
        LinkFaults& faults = peer_->Config().amplifier.faults;
        // Each failing attempt uses up one count: with connectFailures at 2, the first two
        // attempts fail with the configured error and the third connects.
        if (faults.connectFailures > 0) {
            --faults.connectFailures;
            // The link comes up and is torn down again during set-up.
            context_.tree.Set(path_, kDevice, "Connected", true);
            context_.tree.Set(path_, kDevice, "Connected", false);
            FinishConnect(faults.connectErrorName.c_str(), faults.connectErrorMessage);
            return;
        }
        LinkEstablished();
    });
}

// The Connected change is signalled before the reply, so a caller acting on the reply already sees
// Connected=true.
void Device::LinkEstablished() {
    linkUp_ = true;
    peer_->SetLinked(true);
    context_.tree.Set(path_, kDevice, "Connected", true);
    FinishConnect(nullptr, "");
    // With the database cached, BlueZ's GATT client starts with the
    // connection: notify sessions register and plugins start while it
    // checks that the cache still holds.
    const GattProfile profile = peer_->BuildProfile();
    // Only a reconnection whose cached database has the same layout starts the GATT client here. A
    // first connection, or one with a changed database, waits for ExportServices.
    if (gatt_ && gatt_->SameLayout(profile)) {
        StartGatt(profile);
    }
    // With this fault the link stays up but ServicesResolved never turns true, and a first
    // connection never exports its database.
    if (peer_->Config().amplifier.faults.servicesNeverResolve) {
        return;
    }
    // linkTimer_ is free again because its connect-delay callback is the one running.
    linkTimer_.Start(context_.timings.resolveDelayUsec, [this] { ServicesDiscovered(); });
}

// A linked cached database is confirmed by a bearer request before ServicesResolved. Otherwise the
// objects are exported and ServicesResolved is set, in an order chosen by the fault or by the
// timings.
void Device::ServicesDiscovered() {
    if (!linkUp_) {
        return;
    }
    if (gatt_ && gatt_->Linked()) {
        // The cache holds. The check's requests come after those queued at
        // the connection (the sessions' CCCD writes among them), so the
        // client is ready once they are answered.
        gatt_->CheckCache([this] {
            // The link may have dropped by the time the check completes.
            if (linkUp_) {
                context_.tree.Set(path_, kDevice, "ServicesResolved", true);
            }
        });
        return;
    }
    // Either flag signals ServicesResolved before the GATT objects are on the bus, so a client
    // sees services resolved with no objects yet.
    if (peer_->Config().amplifier.faults.resolvedBeforeObjects ||
        context_.timings.servicesResolvedFirst) {
        context_.tree.Set(path_, kDevice, "ServicesResolved", true);
        ExportServices();
        return;
    }
    ExportServices();
    context_.tree.Set(path_, kDevice, "ServicesResolved", true);
}

void Device::ExportServices() {
    const GattProfile profile = peer_->BuildProfile();
    // Dropping the old database removes its objects before a new one is built from the changed
    // profile.
    if (gatt_ && !gatt_->SameLayout(profile)) {
        // The peripheral's database changed since it was cached.
        gatt_.reset();
    }
    if (!gatt_) {
        gatt_ = std::make_unique<GattDatabase>(context_, path_, profile);
    }
    // The MTU is there when the objects are announced.
    gatt_->SetLink(peer_->Link());
    gatt_->Announce();
    // UUIDs is replaced by the sorted UUIDs of the primary services only, in place of the list
    // from the configuration.
    std::vector<std::string> uuids;
    for (const auto& service : profile) {
        if (service.primary) {
            uuids.push_back(service.uuid);
        }
    }
    std::sort(uuids.begin(), uuids.end());
    context_.tree.Set(path_, kDevice, "UUIDs", uuids);
    StartGatt(profile);
}

// Precondition: the profile has the database's layout, because Bind maps definitions by position.
// Both callers ensure this, one through SameLayout and the other by building the database from the
// same profile. The peer is attached before LinkUp, and the battery plugin starts last on the
// linked database.
void Device::StartGatt(const GattProfile& profile) {
    gatt_->Bind(profile);
    gatt_->SetLink(peer_->Link());
    peer_->Attach(*gatt_);
    gatt_->LinkUp();
    battery_.LinkUp(*gatt_);
}

// Moving the call out first leaves pendingConnect_ empty before the reply goes out; with no
// waiting Connect this does nothing.
void Device::FinishConnect(const char* errorName, const std::string& errorMessage) {
    if (!pendingConnect_) {
        return;
    }
    MessagePtr call = std::move(pendingConnect_);
    if (errorName != nullptr) {
        // The message goes through "%s" so that percent signs in it are not read as format
        // directives.
        sd_bus_reply_method_errorf(call.get(), errorName, "%s", errorMessage.c_str());
    } else {
        sd_bus_reply_method_return(call.get(), "");
    }
}

int Device::Disconnect(sd_bus_message* call) {
    RequestDisconnect(RefMessage(call));
    return 1;
}

// A waiting Connect is always cancelled first. Without a link the call is answered and `done` runs
// at once. Otherwise both are queued, and only the first request starts the timer and marks the
// database disconnecting, so several Disconnect calls share one delay.
void Device::RequestDisconnect(MessagePtr call, std::function<void()> done) {
    if (pendingConnect_) {
        linkTimer_.Cancel();
        FinishConnect("org.bluez.Error.Failed", "br-connection-canceled");
    }
    if (!linkUp_) {
        if (call) {
            sd_bus_reply_method_return(call.get(), "");
        }
        if (done) {
            done();
        }
        return;
    }
    if (call) {
        pendingDisconnects_.push_back(std::move(call));
    }
    if (done) {
        afterDisconnect_.push_back(std::move(done));
    }
    if (!disconnectTimer_.Pending()) {
        // Disconnecting: BlueZ refuses new notify sessions until it is done.
        if (gatt_) {
            gatt_->SetDisconnecting(true);
        }
        disconnectTimer_.Start(context_.timings.disconnectDelayUsec, [this] { LinkLost(); });
    }
}

void Device::LinkLost() {
    // Only the first call after the link came up acts; later calls, such as those from
    // PeerPowerChanged or AdapterPoweredOff, return here.
    if (!linkUp_) {
        return;
    }
    linkUp_ = false;
    linkTimer_.Cancel();
    disconnectTimer_.Cancel();
    // As BlueZ: the plugins let go of the link, then its GATT client does.
    battery_.LinkDown();
    if (gatt_ && gatt_->Linked()) {
        peer_->Detach();
        gatt_->LinkDown();
    }
    if (gatt_) {
        gatt_->SetDisconnecting(false);
    }
    peer_->SetLinked(false);
    // As BlueZ: the callers of Disconnect are answered first, then the
    // change is signalled (clients close their bus on Connected=false).
    auto disconnects = std::move(pendingDisconnects_);
    // A moved-from vector is valid but unspecified, so it is cleared before new calls can be
    // queued.
    pendingDisconnects_.clear();
    for (const auto& disconnect : disconnects) {
        sd_bus_reply_method_return(disconnect.get(), "");
    }
    context_.tree.SetMany(path_, kDevice,
                          {{"Connected", BusValue(false)}, {"ServicesResolved", BusValue(false)}});
    auto actions = std::move(afterDisconnect_);
    afterDisconnect_.clear();
    // An action may destroy this object (RemoveDevice): run them last.
    for (const auto& action : actions) {
        action();
    }
}

void Device::PeerPowerChanged() {
    // Power returning lets a waiting Connect proceed; TryEstablish does nothing if none waits.
    if (peer_->PoweredOn()) {
        TryEstablish();
        return;
    }
    // Switched off: a link drops as a remote disconnect; a pending Connect
    // keeps waiting for the peer to advertise again.
    linkTimer_.Cancel();
    LinkLost();
}

// Unlike the peer switching off, a waiting Connect fails at once with "Resource Not Ready".
void Device::AdapterPoweredOff() {
    linkTimer_.Cancel();
    FinishConnect("org.bluez.Error.Failed", "Resource Not Ready");
    LinkLost();
}

// Pairing is refused when already paired, and needs either the link or an advertising peer. On
// success the device becomes permanent, Paired and Bonded change in one signal, and the reply goes
// out at once.
int Device::Pair(sd_bus_message* call) {
    const BusValue* paired = context_.tree.Get(path_, kDevice, "Paired");
    if (paired && std::get<bool>(*paired)) {
        return ReplyError(call, "org.bluez.Error.AlreadyExists", "Already Exists");
    }
    if (!linkUp_ && !peer_->Advertising()) {
        return ReplyError(call, "org.bluez.Error.ConnectionAttemptFailed", "Page Timeout");
    }
    SetTemporary(false);
    context_.tree.SetMany(path_, kDevice, {{"Paired", BusValue(true)}, {"Bonded", BusValue(true)}});
    sd_bus_reply_method_return(call, "");
    return 1;
}

// Pair always completes before it replies, so no pairing is ever in progress and this always
// answers DoesNotExist.
int Device::CancelPairing(sd_bus_message* call) {
    return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
}

}  // namespace QeltSim
