// The objects of the database, the link's life and the way notifications
// reach BlueZ's clients.
#include "GattDatabase.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "GattBus.h"

namespace QeltSim {

namespace {

// Appends the kind and the handle as four lowercase hex digits: kind "char" with handle 0x000c
// gives parent + "/char000c"; the 16-byte buffer holds the longest kind, "service", plus four
// digits.
std::string HandlePath(const std::string& parent, const char* kind, uint16_t handle) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%s%04x", kind, handle);
    return parent + "/" + suffix;
}

// BlueZ's Flags, in its order.
std::vector<std::string> Flags(uint8_t properties) {
    // The table fixes the order of Flags, and bits missing from it are ignored; read|notify gives
    // ["read", "notify"].
    static const std::pair<uint8_t, const char*> kNames[] = {
        {kBroadcast, "broadcast"},
        {kRead, "read"},
        {kWriteWithoutResponse, "write-without-response"},
        {kWrite, "write"},
        {kNotify, "notify"},
        {kIndicate, "indicate"}};
    std::vector<std::string> flags;
    for (const auto& [bit, name] : kNames) {
        if (properties & bit) {
            flags.emplace_back(name);
        }
    }
    return flags;
}

}  // namespace

GattDatabase::GattDatabase(SimContext& context, const std::string& devicePath,
                           const GattProfile& profile)
    : context_(context),
      devicePath_(devicePath),
      bearer_(context.event),
      eattTimer_(context.event) {
    // Handles start at 1. A service takes one, each characteristic two (declaration and value) and
    // each CCCD one. One service with a notifying and a read-only characteristic gives
    // service0001, char0002, desc0004 and char0005, and the next service gets 0x0007.
    uint16_t handle = 1;
    for (const auto& service : profile) {
        ExportService(service, handle);
    }
    // The listener is removed in the destructor using watchToken_.
    watchToken_ =
        context_.clients.Listen([this](const std::string& client) { ClientLeft(client); });
}

GattDatabase::~GattDatabase() {
    context_.clients.Unlisten(watchToken_);
    // What is outstanding fails as on a lost link; sockets close with the
    // objects, without signals of their own.
    linked_ = false;
    eattTimer_.Cancel();
    bearer_.Fail();
    for (auto& characteristic : characteristics_) {
        characteristic.notifyAcquired.reset();
        characteristic.writeAcquired.reset();
    }
    RemoveObjects();
}

void GattDatabase::RemoveObjects() {
    // As BlueZ unregisters them: service by service in ascending handles,
    // each characteristic after its descriptors, the service last.
    ObjectTree& tree = context_.tree;
    // Scans every characteristic once per service, so removal costs services times
    // characteristics.
    for (const auto& servicePath : servicePaths_) {
        for (const auto& characteristic : characteristics_) {
            if (characteristic.servicePath != servicePath) {
                continue;
            }
            if (!characteristic.cccdPath.empty()) {
                tree.RemoveObject(characteristic.cccdPath);
            }
            tree.RemoveObject(characteristic.path);
        }
        tree.RemoveObject(servicePath);
    }
}

// handle is passed by reference so that numbering continues across services.
void GattDatabase::ExportService(const GattServiceDef& service, uint16_t& handle) {
    ObjectTree& tree = context_.tree;
    const std::string path = HandlePath(devicePath_, "service", handle);
    tree.AddObject(path);
    tree.AddInterface(path, kGattService);
    tree.DeclareProperty(path, kGattService, "UUID", "s", service.uuid);
    tree.DeclareProperty(path, kGattService, "Device", "o", ObjectPath{devicePath_});
    tree.DeclareProperty(path, kGattService, "Primary", "b", service.primary);
    tree.DeclareProperty(path, kGattService, "Includes", "ao", std::vector<ObjectPath>{});
    servicePaths_.push_back(path);
    ++handle;
    for (const auto& characteristic : service.characteristics) {
        ExportCharacteristic(path, characteristic, handle);
    }
}

void GattDatabase::ExportCharacteristic(const std::string& servicePath,
                                        const GattCharacteristicDef& def, uint16_t& handle) {
    ObjectTree& tree = context_.tree;
    // index is the position the characteristic takes once appended; characteristics_ is only ever
    // appended to, so byUuid_ and the method lambdas can rely on it.
    const size_t index = characteristics_.size();
    Characteristic characteristic;
    // The declaration's handle names the object; the value follows it.
    characteristic.path = HandlePath(servicePath, "char", handle);
    characteristic.servicePath = servicePath;
    characteristic.def = def;
    handle = static_cast<uint16_t>(handle + 2);
    const std::string& path = characteristic.path;
    tree.AddObject(path);
    tree.AddInterface(path, kGattCharacteristic);
    tree.DeclareProperty(path, kGattCharacteristic, "UUID", "s", def.uuid);
    tree.DeclareProperty(path, kGattCharacteristic, "Service", "o", ObjectPath{servicePath});
    // Value starts empty until a read or notification fills it.
    tree.DeclareProperty(path, kGattCharacteristic, "Value", "ay", Bytes{});
    const bool notifies = (def.properties & (kNotify | kIndicate)) != 0;
    if (notifies) {
        tree.DeclareProperty(path, kGattCharacteristic, "Notifying", "b", false);
    }
    tree.DeclareProperty(path, kGattCharacteristic, "Flags", "as", Flags(def.properties));
    // BlueZ has these only where a socket can be acquired.
    if (def.properties & kWriteWithoutResponse) {
        tree.DeclareProperty(path, kGattCharacteristic, "WriteAcquired", "b", false);
    }
    if (def.properties & kNotify) {
        tree.DeclareProperty(path, kGattCharacteristic, "NotifyAcquired", "b", false);
    }
    // Exists only while connected (SetLink).
    tree.DeclareProperty(path, kGattCharacteristic, "MTU", "q");
    if (notifies) {
        // The Client Characteristic Configuration descriptor.
        characteristic.cccdPath = HandlePath(path, "desc", handle);
        const std::string& desc = characteristic.cccdPath;
        tree.AddObject(desc);
        tree.AddInterface(desc, kGattDescriptor);
        tree.DeclareProperty(desc, kGattDescriptor, "UUID", "s", Uuid16(0x2902));
        tree.DeclareProperty(desc, kGattDescriptor, "Characteristic", "o", ObjectPath{path});
        tree.DeclareProperty(desc, kGattDescriptor, "Value", "ay", Bytes{});
        ++handle;
    }
    byUuid_.emplace(def.uuid, index);
    characteristics_.push_back(std::move(characteristic));
    // Called after push_back, since DeclareMethods reads characteristics_[index].
    DeclareMethods(index);
}

void GattDatabase::DeclareMethods(size_t index) {
    ObjectTree& tree = context_.tree;
    const Characteristic& characteristic = characteristics_[index];
    const std::string& path = characteristic.path;
    // The handlers capture the index rather than a reference, which would dangle once
    // characteristics_ grows and reallocates.
    auto method = [this, index](int (GattDatabase::*handler)(size_t, sd_bus_message*)) {
        return [this, index, handler](sd_bus_message* m) { return (this->*handler)(index, m); };
    };
    tree.AddMethod(path, kGattCharacteristic, "ReadValue",
                   {"a{sv}", "ay", method(&GattDatabase::ReadValue)});
    tree.AddMethod(path, kGattCharacteristic, "WriteValue",
                   {"aya{sv}", "", method(&GattDatabase::WriteValue)});
    tree.AddMethod(path, kGattCharacteristic, "AcquireWrite",
                   {"a{sv}", "hq", method(&GattDatabase::AcquireWrite)});
    tree.AddMethod(path, kGattCharacteristic, "AcquireNotify",
                   {"a{sv}", "hq", method(&GattDatabase::AcquireNotify)});
    tree.AddMethod(path, kGattCharacteristic, "StartNotify",
                   {"", "", method(&GattDatabase::StartNotify)});
    tree.AddMethod(path, kGattCharacteristic, "StopNotify",
                   {"", "", method(&GattDatabase::StopNotify)});
    // Only characteristics that notify or indicate have a CCCD, and so descriptor methods.
    if (!characteristic.cccdPath.empty()) {
        tree.AddMethod(characteristic.cccdPath, kGattDescriptor, "ReadValue",
                       {"a{sv}", "ay", method(&GattDatabase::ReadCccd)});
        tree.AddMethod(characteristic.cccdPath, kGattDescriptor, "WriteValue",
                       {"aya{sv}", "", method(&GattDatabase::WriteCccd)});
    }
}

// Compares characteristic UUIDs and properties in order, their total count, and the number of
// services.
bool GattDatabase::SameLayout(const GattProfile& profile) const {
    size_t index = 0;
    size_t services = 0;
    for (const auto& service : profile) {
        ++services;
        for (const auto& def : service.characteristics) {
            if (index >= characteristics_.size() || characteristics_[index].def.uuid != def.uuid ||
                characteristics_[index].def.properties != def.properties) {
                return false;
            }
            ++index;
        }
    }
    return index == characteristics_.size() && services == servicePaths_.size();
}

// Precondition: SameLayout(profile) holds; otherwise the index can run past characteristics_.
void GattDatabase::Bind(const GattProfile& profile) {
    size_t index = 0;
    for (const auto& service : profile) {
        for (const auto& def : service.characteristics) {
            characteristics_[index++].def = def;
        }
    }
}

// Announces each service, then each of its characteristics followed by its CCCD.
void GattDatabase::Announce() {
    for (const auto& servicePath : servicePaths_) {
        context_.tree.Announce(servicePath);
        for (const auto& characteristic : characteristics_) {
            if (characteristic.servicePath != servicePath) {
                continue;
            }
            context_.tree.Announce(characteristic.path);
            if (!characteristic.cccdPath.empty()) {
                context_.tree.Announce(characteristic.cccdPath);
            }
        }
    }
}

void GattDatabase::SetLink(const LinkParameters& link) {
    link_ = link;
    // BlueZ does not signal the MTU appearing with the connection.
    for (const auto& characteristic : characteristics_) {
        // SetQuietly sets the value without a PropertiesChanged signal.
        context_.tree.SetQuietly(characteristic.path, kGattCharacteristic, "MTU", link_.mtu);
    }
}

void GattDatabase::LinkUp() {
    linked_ = true;
    disconnecting_ = false;
    bearer_.Configure(link_);
    // Sessions made while disconnected (or kept from the last connection)
    // register again, as BlueZ re-registers its notify clients.
    for (size_t i = 0; i < characteristics_.size(); ++i) {
        // The client names are copied first so that RegisterSession can change the session list
        // without breaking the loop.
        std::vector<std::string> clients;
        for (const auto& session : characteristics_[i].sessions) {
            clients.push_back(session.client);
        }
        for (const auto& client : clients) {
            RegisterSession(i, client);
        }
    }
}

void GattDatabase::LinkDown() {
    linked_ = false;
    disconnecting_ = false;
    // Notifications still on their way are lost with the link.
    eattTimer_.Cancel();
    eattQueue_.clear();
    // Requests sent or queued fail first; then the registrations are gone.
    bearer_.Fail();
    for (size_t i = 0; i < characteristics_.size(); ++i) {
        context_.tree.SetQuietly(characteristics_[i].path, kGattCharacteristic, "MTU",
                                 std::nullopt);
        // BlueZ shuts the acquired sockets down with the link.
        EndAcquisition(i, true);
        EndAcquisition(i, false);
    }
    ClearRegistrations();
}

void GattDatabase::CheckCache(std::function<void()> done) {
    // The request does no work of its own; done runs only when the completion callback gets true,
    // not when the request fails.
    bearer_.Submit([] { return uint64_t{1}; },
                   [done = std::move(done)](bool completed) {
                       if (completed) {
                           done();
                       }
                   });
}

// Returns false for an unknown UUID, an unlinked database or notifications not enabled. Otherwise
// the value is cut to one packet. With one bearer it is delivered at once; with more, it waits one
// connection interval.
bool GattDatabase::Notify(const std::string& uuid, const uint8_t* data, size_t size) {
    const auto it = byUuid_.find(uuid);
    if (it == byUuid_.end() || !linked_ || !characteristics_[it->second].enabled) {
        return false;
    }
    // A peripheral cannot send more than one packet holds.
    size = std::min(size, NotificationLimit());
    if (link_.eattChannels <= 1) {
        Deliver(it->second, data, size);
        return true;
    }
    // Several bearers: the peripheral spreads the notifications of one
    // connection event over them, and BlueZ reads them bearer by bearer.
    eattQueue_.push_back(
        QueuedNotification{it->second, eattNext_++ % link_.eattChannels, Bytes(data, data + size)});
    if (!eattTimer_.Pending()) {
        eattTimer_.Start(link_.connectionIntervalUsec, [this] { FlushEattQueue(); });
    }
    return true;
}

void GattDatabase::FlushEattQueue() {
    std::vector<QueuedNotification> queued = std::move(eattQueue_);
    eattQueue_.clear();
    // The stable sort keeps each bearer's own order: A(0), B(1), C(2), D(0) are delivered A, D, B,
    // C.
    std::stable_sort(queued.begin(), queued.end(),
                     [](const QueuedNotification& a, const QueuedNotification& b) {
                         return a.bearer < b.bearer;
                     });
    for (const auto& notification : queued) {
        // A delivery may take the link down, which empties the database's
        // state but not this copy.
        if (!linked_) {
            return;
        }
        Deliver(notification.index, notification.value.data(), notification.value.size());
    }
}

// One Value signal goes out per session that is not Waiting, so none when no session is
// registered. The value then goes to a registered acquired socket, and last to the plugin.
void GattDatabase::Deliver(size_t index, const uint8_t* data, size_t size) {
    Characteristic& characteristic = characteristics_[index];
    // Each registered session has its own handler in BlueZ, and each
    // handler stores the value and signals it.
    size_t handlers = 0;
    for (const auto& session : characteristic.sessions) {
        if (session.state != Session::State::Waiting) {
            ++handlers;
        }
    }
    for (size_t i = 0; i < handlers; ++i) {
        context_.tree.EmitBytes(characteristic.path, kGattCharacteristic, "Value", data, size);
    }
    if (characteristic.notifyAcquired && characteristic.notifyAcquired->registered &&
        characteristic.notifyAcquired->socket) {
        characteristic.notifyAcquired->socket->Send(data, size);
    }
    if (characteristic.pluginNotified) {
        // Copy: the plugin may change the registrations.
        const auto notified = characteristic.pluginNotified;
        notified(Bytes(data, data + size));
    }
}

size_t GattDatabase::NotificationLimit() const {
    // Example: a packet payload of 700 still caps the value at 512 bytes.
    return std::min<size_t>(link_.PacketPayload(), kMaxAttributeValue);
}

bool GattDatabase::Notifying(const std::string& uuid) const {
    const auto it = byUuid_.find(uuid);
    return it != byUuid_.end() && linked_ && characteristics_[it->second].enabled;
}

// Returns false for an unknown UUID or an unlinked database. Otherwise the read is queued on the
// bearer, and the shared optional carries its result to the completion. The value is cut to mtu -
// 1 bytes, what one ATT read response holds. An unreadable characteristic or an incomplete request
// gives done(false, empty).
bool GattDatabase::PluginRead(const std::string& uuid, PluginReadDone done) {
    const auto it = byUuid_.find(uuid);
    if (it == byUuid_.end() || !linked_) {
        return false;
    }
    const size_t index = it->second;
    auto value = std::make_shared<std::optional<Bytes>>();
    bearer_.Submit(
        [this, index, value] {
            // A plain read: what fits one response.
            const GattCharacteristicDef& def = characteristics_[index].def;
            if ((def.properties & kRead) && def.read) {
                Bytes read = def.read();
                read.resize(std::min<size_t>(read.size(), link_.mtu - 1u));
                *value = std::move(read);
            }
            return uint64_t{1};
        },
        [value, done = std::move(done)](bool completed) {
            done(completed && value->has_value(), value->value_or(Bytes{}));
        });
    return true;
}

// Needs a CCCD, and so a characteristic that notifies or indicates. The plugin's callback replaces
// any earlier one and is registered under kPlugins.
bool GattDatabase::PluginSubscribe(const std::string& uuid, std::function<void(bool ok)> registered,
                                   std::function<void(const Bytes& value)> notified) {
    const auto it = byUuid_.find(uuid);
    if (it == byUuid_.end() || !linked_ || characteristics_[it->second].cccdPath.empty()) {
        return false;
    }
    characteristics_[it->second].pluginNotified = std::move(notified);
    Register(it->second, kPlugins, std::move(registered));
    return true;
}

}  // namespace QeltSim
