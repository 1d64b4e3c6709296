/*
 * Connects to an amplifier through BlueZ and serves GATT reads, writes and notifications over a
 * private bus connection. Connect polls the scanner until the serial resolves to a device object.
 * It then opens a Connection, records its worker thread, publishes it under `linkMutex_` and
 * brackets the BlueZ Connect with BeginConnect and EndConnect, so that StopConnecting can cancel
 * it. DiscoverServices waits for BlueZ to resolve services and fills the UUID maps. Each primitive
 * copies the current Connection and runs its bus calls through that connection's Execute, while
 * notifications come back on the worker and reach handlers through DispatchNotification.
 * TeardownConnection takes the Connection away under the lock before closing it on its worker.
 */
#include "device/GattLink.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/ApiException.h"
#include "bluez/BlueZBleScanner.h"
#include "bluez/BlueZNames.h"
#include "bluez/CallNoArg.h"
#include "bluez/CanonicalUuid.h"
#include "bluez/ManagedObjects.h"
#include "device/LinkSignals.h"
#include "qeltble.h"

namespace Qelt::BLE {

using BlueZUtil::BusError;
using BlueZUtil::MessagePtr;
using BlueZUtil::SlotPtr;

namespace {

using Clock = std::chrono::steady_clock;
// The link whose bus worker this thread is, if any. A worker serves one
// connection of one link and ends with it.
thread_local const GattLink* linkOfThisWorker = nullptr;
// How long a cancelling Disconnect is given to end a Connect before it is
// sent again.
constexpr std::chrono::milliseconds kCancelRetry{200};

// Scanning is only a means of finding the amplifier; failing to stop it
// does not make a connection fail.
void StopScanningQuietly(BlueZBleScanner& scanner) {
    try {
        if (scanner.IsScanning()) {
            scanner.StopScanning();
        }
    } catch (...) {
    }
}

// A new call of `method` on the characteristic at `path`; returns the
// result of sd-bus.
int NewCharacteristicCall(sd_bus* bus, const std::string& path, const char* method,
                          MessagePtr& call) {
    // The message is handed to `call` whatever the result, so the caller owns anything sd-bus
    // produced and only has to check the returned code.
    sd_bus_message* raw = nullptr;
    const int result =
        sd_bus_message_new_method_call(bus, &raw, BlueZUtil::kBlueZService, path.c_str(),
                                       BlueZUtil::kGattCharacteristicInterface, method);
    call.reset(raw);
    return result;
}

// Each step runs only if the previous one succeeded, so one check of `result` after the call
// covers building and sending alike. The options dictionary is appended with zero entries. A reply
// that cannot be read as a byte array yields an empty string rather than an error, the same as an
// empty value.
std::string ReadValue(sd_bus* bus, const std::string& path) {
    BusError error;
    MessagePtr call;
    int result = NewCharacteristicCall(bus, path, BlueZUtil::kReadValue, call);
    if (result >= 0) {
        result = sd_bus_message_append(call.get(), "a{sv}", 0);
    }
    sd_bus_message* rawReply = nullptr;
    if (result >= 0) {
        result =
            sd_bus_call(bus, call.get(), BlueZUtil::kGattCallTimeoutUs, error.Get(), &rawReply);
    }
    // Wrapped before the error check so that every path, throwing or not, hands the reply to its
    // owner.
    MessagePtr reply(rawReply);
    if (result < 0) {
        throw ApiException(kReadFailedMessage + error.Detail(result), QELTBLE_ERROR_COMMUNICATION);
    }
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0 || data == nullptr) {
        return std::string();
    }
    return std::string(static_cast<const char*>(data), size);
}

// Built like ReadValue, but the options dictionary carries one entry that selects a write with or
// without response. The reply has no content and is only held so that it is released.
void WriteValue(sd_bus* bus, const std::string& path, const std::string& value, bool withResponse) {
    BusError error;
    MessagePtr call;
    int result = NewCharacteristicCall(bus, path, BlueZUtil::kWriteValue, call);
    if (result >= 0) {
        result = sd_bus_message_append_array(call.get(), 'y', value.data(), value.size());
    }
    if (result >= 0) {
        const char* type =
            withResponse ? BlueZUtil::kWriteWithResponse : BlueZUtil::kWriteWithoutResponse;
        result =
            sd_bus_message_append(call.get(), "a{sv}", 1, BlueZUtil::kWriteTypeOption, "s", type);
    }
    sd_bus_message* rawReply = nullptr;
    if (result >= 0) {
        result =
            sd_bus_call(bus, call.get(), BlueZUtil::kGattCallTimeoutUs, error.Get(), &rawReply);
    }
    MessagePtr reply(rawReply);
    if (result < 0) {
        throw ApiException(kWriteFailedMessage + error.Detail(result), QELTBLE_ERROR_COMMUNICATION);
    }
}

// Matches PropertiesChanged from the BlueZ service on exactly `path`, with `userdata` passed to
// `handler`. Failure gives a null slot instead of an exception, so each caller decides whether a
// missing match is an error.
SlotPtr MatchPropertiesChanged(sd_bus* bus, const std::string& path,
                               sd_bus_message_handler_t handler, void* userdata) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, BlueZUtil::kBlueZService, path.c_str(),
                            BlueZUtil::kPropertiesInterface, BlueZUtil::kPropertiesChanged, handler,
                            userdata) < 0) {
        return nullptr;
    }
    return SlotPtr(slot);
}

// compare on a text shorter than the prefix compares only what exists and is nonzero, so no range
// check is needed.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The canonical UUID of one interface of an object, empty when absent.
std::string UuidOf(const BlueZUtil::ObjEntry& object, const char* interface) {
    // An object lacking the interface, or carrying it with an empty UUID property, yields an empty
    // string, which ReadServiceTree skips.
    const auto found = object.interfaces.find(interface);
    if (found == object.interfaces.end()) {
        return std::string();
    }
    const auto uuid = found->second.find(BlueZUtil::kUuidProperty);
    if (uuid == found->second.end() || uuid->second.empty()) {
        return std::string();
    }
    return BlueZUtil::CanonicalUuid(uuid->second);
}

}  // namespace

GattLink::GattLink(const DeviceTimings& timings, std::function<bool()> stopRequested,
                   std::function<void()> onDisconnected)
    : timings_(timings),
      stopRequested_(std::move(stopRequested)),
      onDisconnected_(std::move(onDisconnected)) {}

// TeardownConnection is noexcept and does nothing to a link that is already down, so destroying an
// idle link is harmless.
GattLink::~GattLink() {
    TeardownConnection();
}

// Scanning is stopped on both the success and the failure path, and the rethrow keeps the original
// exception for the caller.
void GattLink::Connect(const std::string& serial) {
    BlueZBleScanner& scanner = BlueZBleScanner::GetInstance();
    try {
        OpenConnection(FindDevicePath(serial));
    } catch (...) {
        StopScanningQuietly(scanner);
        throw;
    }
    StopScanningQuietly(scanner);
}

// The stop request and the limit are checked only after each sleep. A device that is already known
// returns without sleeping, and a stop request is noticed at most one poll late. With a poll of
// 0.5 s and a limit of 5 s, about ten lookups are made before giving up.
std::string GattLink::FindDevicePath(const std::string& serial) {
    BlueZBleScanner& scanner = BlueZBleScanner::GetInstance();
    const Clock::time_point start = Clock::now();
    std::string path;
    while (!scanner.ResolveLiveObjectPath(serial, path)) {
        if (!scanner.IsScanning()) {
            scanner.StartScanning();
        }
        std::this_thread::sleep_for(timings_.searchPoll);
        if (stopRequested_() || Clock::now() - start >= timings_.searchLimit) {
            throw ApiException(kDeviceNotFoundMessage, QELTBLE_ERROR_COMMUNICATION);
        }
    }
    // A device being closed starts no new connection: BlueZ's Connect waits
    // for an amplifier that is switched off until its own time-out.
    if (stopRequested_()) {
        throw ApiException(kDeviceNotFoundMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    return path;
}

void GattLink::OpenConnection(const std::string& devicePath) {
    auto connection = std::make_shared<Connection>();
    connection->link = this;
    connection->devicePath = devicePath;
    connection->bus = std::make_unique<BlueZUtil::BlueZConnection>();
    // Runs on the new worker. The thread id must be set before the connection is published,
    // because CurrentConnection reads it without the lock.
    connection->bus->Execute([this, &connection](sd_bus* /*bus*/) {
        connection->worker = std::this_thread::get_id();
        linkOfThisWorker = this;
    });
    {
        // Published before connecting, so that a teardown from another thread can reach and close
        // this bus even while Connect is still running.
        std::lock_guard lock(linkMutex_);
        connection_ = connection;
    }
    // Throws once StopConnecting has run, so no Connect starts on a device being closed.
    BeginConnect(devicePath);
    try {
        connection->bus->Execute([&connection](sd_bus* bus) {
            BlueZUtil::CallNoArg(bus, connection->devicePath, BlueZUtil::kDeviceInterface,
                                 BlueZUtil::kConnect, BlueZUtil::kConnectTimeoutUs,
                                 QELTBLE_ERROR_COMMUNICATION, false);
            // Without this match a lost link goes unnoticed; the connection
            // itself stands, so a failure is not an error.
            connection->connectedSlot = MatchPropertiesChanged(
                bus, connection->devicePath, &GattLink::OnDeviceSignal, connection.get());
            // The callback holds only the link pointer, so it does not keep the Connection alive.
            connection->presence = std::make_unique<LinkPresence>(
                bus, connection->devicePath, [link = connection->link] { link->ReportLoss(); });
        });
    } catch (...) {
        // EndConnect runs on both paths; otherwise StopConnecting would keep resending Disconnect
        // until the Connect time-out.
        EndConnect();
        throw;
    }
    EndConnect();
}

void GattLink::BeginConnect(const std::string& devicePath) {
    std::lock_guard lock(linkMutex_);
    // Checked together with the record, so that a device being closed
    // either sees this Connect and cancels it, or it never starts.
    if (connectingStopped_) {
        throw ApiException(kDeviceNotFoundMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    connectingPath_ = devicePath;
}

// Clearing and notifying under the lock lets StopConnecting's wait predicate see the empty path as
// soon as it wakes.
void GattLink::EndConnect() noexcept {
    std::lock_guard lock(linkMutex_);
    connectingPath_.clear();
    connectEnded_.notify_all();
}

// The flag is set before the path is read, so a Connect either recorded its path already or is
// refused by BeginConnect. An empty path therefore means nothing is in flight, and it cannot be
// filled again later.
void GattLink::StopConnecting() noexcept {
    std::string path;
    {
        std::lock_guard lock(linkMutex_);
        connectingStopped_ = true;
        path = connectingPath_;
    }
    if (path.empty()) {
        return;
    }
    try {
        BlueZUtil::BlueZConnection bus;
        // The Connect ends by its own time-out at the latest.
        const Clock::time_point limit =
            Clock::now() + std::chrono::microseconds(BlueZUtil::kConnectTimeoutUs);
        // For example, if the Connect ends 500 ms after the first Disconnect, Disconnects go out
        // at about 0, 200 and 400 ms, and the third wait returns at about 500 ms when EndConnect
        // notifies.
        while (true) {
            bus.Execute([&path](sd_bus* raw) {
                BlueZUtil::CallNoArg(raw, path, BlueZUtil::kDeviceInterface, BlueZUtil::kDisconnect,
                                     BlueZUtil::kDisconnectTimeoutUs, QELTBLE_ERROR_COMMUNICATION,
                                     true);
            });
            // A Disconnect that reached BlueZ before the Connect did cancels
            // nothing: ask again until the Connect has ended.
            std::unique_lock lock(linkMutex_);
            if (connectEnded_.wait_for(lock, kCancelRetry,
                                       [this] { return connectingPath_.empty(); }) ||
                Clock::now() >= limit) {
                return;
            }
        }
    } catch (...) {
        // Without a bus of its own the Connect ends by its time-out.
    }
}

// CurrentConnection throws on the worker, where waiting for a task on that same worker could not
// complete. A property that cannot be read counts as not yet resolved and is polled again, until
// the limit is reached.
void GattLink::DiscoverServices() {
    const ConnectionPtr connection = CurrentConnection();
    const Clock::time_point start = Clock::now();
    while (true) {
        bool resolved = false;
        connection->bus->Execute([&](sd_bus* bus) {
            BusError error;
            int value = 0;
            if (sd_bus_get_property_trivial(
                    bus, BlueZUtil::kBlueZService, connection->devicePath.c_str(),
                    BlueZUtil::kDeviceInterface, BlueZUtil::kServicesResolvedProperty, error.Get(),
                    'b', &value) < 0 ||
                value == 0) {
                return;
            }
            // Read inside the same task, right after ServicesResolved was seen true on this bus.
            ReadServiceTree(bus, connection->devicePath);
            resolved = true;
        });
        if (resolved) {
            return;
        }
        std::this_thread::sleep_for(timings_.discoveryPoll);
        if (Clock::now() - start >= timings_.discoveryLimit) {
            throw ApiException(kServicesNotDiscoveredMessage, QELTBLE_ERROR_COMMUNICATION);
        }
    }
}

// The maps are built locally and swapped in under the lock, so readers see either the old tree or
// the complete new one.
void GattLink::ReadServiceTree(sd_bus* bus, const std::string& devicePath) {
    std::set<std::string> services;
    std::map<std::string, std::string> characteristics;
    // The trailing slash keeps sibling devices out: without it, a device path ending in dev_X1
    // would also take in objects below dev_X12.
    const std::string prefix = devicePath + "/";
    for (const BlueZUtil::ObjEntry& object : BlueZUtil::GetManagedObjects(bus)) {
        if (!StartsWith(object.path, prefix)) {
            continue;
        }
        if (std::string uuid = UuidOf(object, BlueZUtil::kGattServiceInterface); !uuid.empty()) {
            services.insert(std::move(uuid));
        }
        if (std::string uuid = UuidOf(object, BlueZUtil::kGattCharacteristicInterface);
            !uuid.empty()) {
            // If two characteristics share a UUID, the one GetManagedObjects lists last wins.
            characteristics.insert_or_assign(std::move(uuid), object.path);
        }
    }
    std::lock_guard lock(linkMutex_);
    services_ = std::move(services);
    characteristics_ = std::move(characteristics);
}

std::string GattLink::CharacteristicPathOrEmpty(const std::string& uuid) const {
    // Canonicalised to the same form UuidOf stores, so any accepted spelling finds the entry.
    const std::string canonical = BlueZUtil::CanonicalUuid(uuid);
    std::lock_guard lock(linkMutex_);
    const auto found = characteristics_.find(canonical);
    return found != characteristics_.end() ? found->second : std::string();
}

std::string GattLink::GetCharacteristicPath(const std::string& uuid) const {
    std::string path = CharacteristicPathOrEmpty(uuid);
    if (path.empty()) {
        throw ApiException("Could not find characteristic '" + uuid + "'.",
                           QELTBLE_ERROR_COMMUNICATION);
    }
    return path;
}

bool GattLink::HasService(const std::string& uuid) const {
    const std::string canonical = BlueZUtil::CanonicalUuid(uuid);
    std::lock_guard lock(linkMutex_);
    return services_.count(canonical) != 0;
}

// Reached from OnDeviceSignal and from LinkPresence, possibly several times for one loss. An empty
// callback is skipped.
void GattLink::ReportLoss() {
    if (onDisconnected_) {
        onDisconnected_();
    }
}

// Compares against this link, so the worker of another link answers false.
bool GattLink::OnWorkerThread() const {
    return linkOfThisWorker == this;
}

// The pointer is copied under the lock, and the checks run on the copy without it.
GattLink::ConnectionPtr GattLink::CurrentConnection() const {
    ConnectionPtr connection;
    {
        std::lock_guard lock(linkMutex_);
        connection = connection_;
    }
    if (!connection) {
        throw ApiException(BlueZUtil::kNotRunningMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    // The worker must never hold the last reference: it would have to join
    // itself when the connection ends.
    if (connection->worker == std::this_thread::get_id()) {
        throw ApiException(BlueZUtil::kExecuteOnWorkerMessage, QELTBLE_ERROR_COMMUNICATION);
    }
    return connection;
}

// The path is resolved before the connection is fetched. When a characteristic is not required and
// is unknown, both the path and the connection come back empty, and Unsubscribe returns on that.
GattLink::ConnectionPtr GattLink::ConnectionFor(const std::string& uuid, std::string& path,
                                                bool required) const {
    path = required ? GetCharacteristicPath(uuid) : CharacteristicPathOrEmpty(uuid);
    if (path.empty()) {
        return nullptr;
    }
    return CurrentConnection();
}

std::string GattLink::Read(const std::string& /*service*/, const std::string& characteristic) {
    std::string path;
    const ConnectionPtr connection = ConnectionFor(characteristic, path, true);
    std::string value;
    // Runs on the worker, which fills `value` before Read returns it.
    connection->bus->Execute([&](sd_bus* bus) { value = ReadValue(bus, path); });
    return value;
}

void GattLink::Write(const std::string& /*service*/, const std::string& characteristic,
                     const std::string& value, bool withResponse) {
    std::string path;
    const ConnectionPtr connection = ConnectionFor(characteristic, path, true);
    connection->bus->Execute([&](sd_bus* bus) { WriteValue(bus, path, value, withResponse); });
}

// The handler is stored before notifications are started, so a notification arriving right after
// StartNotify is already routed. It is stored as a shared const pointer, so that replacing it
// never destroys one that DispatchNotification is still running.
void GattLink::Subscribe(const std::string& characteristic, NotificationHandler handler) {
    std::string path;
    const ConnectionPtr connection = ConnectionFor(characteristic, path, true);
    {
        std::lock_guard lock(handlersMutex_);
        handlers_.insert_or_assign(path,
                                   std::make_shared<const NotificationHandler>(std::move(handler)));
    }
    try {
        connection->bus->Execute([&](sd_bus* bus) {
            try {
                // The teardown task sets `closed` on this same worker, so a subscribe queued after
                // it fails instead of adding a match to a connection that is being closed.
                if (connection->closed) {
                    throw ApiException(BlueZUtil::kNotRunningMessage, QELTBLE_ERROR_COMMUNICATION);
                }
                // The match is made before StartNotify, so that no early notification goes
                // unmatched.
                SlotPtr slot = MatchPropertiesChanged(bus, path, &GattLink::OnCharacteristicSignal,
                                                      connection.get());
                if (!slot) {
                    throw ApiException(kSubscribeFailedMessage, QELTBLE_ERROR_COMMUNICATION);
                }
                BlueZUtil::CallNoArg(bus, path, BlueZUtil::kGattCharacteristicInterface,
                                     BlueZUtil::kStartNotify, BlueZUtil::kGattCallTimeoutUs,
                                     QELTBLE_ERROR_COMMUNICATION, false);
                // Replaces (and so releases) an earlier match: one live match
                // per characteristic.
                connection->matchSlots.insert_or_assign(path, std::move(slot));
            } catch (...) {
                // Also drops an earlier match for this path, leaving no match behind a failed
                // subscribe.
                connection->matchSlots.erase(path);
                throw;
            }
        });
    } catch (...) {
        std::lock_guard lock(handlersMutex_);
        handlers_.erase(path);
        throw;
    }
}

void GattLink::Unsubscribe(const std::string& characteristic) {
    std::string path;
    ConnectionPtr connection;
    try {
        // ConnectionFor sets the path before CurrentConnection can throw, so a known
        // characteristic still has its handler removed while the link is down.
        connection = ConnectionFor(characteristic, path, false);
    } catch (const ApiException&) {
        // The link is down: its notifications ended with it.
    }
    if (path.empty()) {
        return;
    }
    {
        std::lock_guard lock(handlersMutex_);
        handlers_.erase(path);
    }
    if (!connection) {
        return;
    }
    try {
        connection->bus->Execute([&](sd_bus* bus) {
            BlueZUtil::CallNoArg(bus, path, BlueZUtil::kGattCharacteristicInterface,
                                 BlueZUtil::kStopNotify, BlueZUtil::kGattCallTimeoutUs,
                                 QELTBLE_ERROR_COMMUNICATION, true);
            // The match is released only after StopNotify, on the worker, where the header
            // requires matches to be touched.
            connection->matchSlots.erase(path);
        });
    } catch (const ApiException&) {
        // A connection that is no longer running delivers nothing anyway.
    }
}

void GattLink::DispatchNotification(std::string_view path, const std::string& value) {
    std::shared_ptr<const NotificationHandler> handler;
    {
        std::lock_guard lock(handlersMutex_);
        // The transparent comparator looks the path up by string_view without building a string.
        const auto found = handlers_.find(path);
        if (found == handlers_.end()) {
            return;
        }
        // Copied so that the handler runs without `handlersMutex_` held, and stays alive even if
        // Unsubscribe or a teardown removes it meanwhile.
        handler = found->second;
    }
    try {
        (*handler)(value);
    } catch (...) {
        // A handler's failure must not reach the bus worker.
    }
}

void GattLink::TeardownConnection() noexcept {
    ConnectionPtr connection;
    {
        std::lock_guard lock(linkMutex_);
        // Taking the connection and clearing the characteristics in one locked step makes later
        // primitives fail with an unknown characteristic or a link that is not running.
        connection = std::move(connection_);
        connection_.reset();
        characteristics_.clear();
    }
    if (connection) {
        try {
            // The task is queued behind any call already on the worker. If the bus can no longer
            // run tasks, the catch skips the whole close.
            connection->bus->Execute([&connection](sd_bus* bus) {
                connection->closed = true;
                // Released before disconnecting, so that the link's own
                // disconnection is not reported as a loss.
                connection->connectedSlot.reset();
                connection->presence.reset();
                if (!connection->devicePath.empty()) {
                    BlueZUtil::CallNoArg(bus, connection->devicePath, BlueZUtil::kDeviceInterface,
                                         BlueZUtil::kDisconnect, BlueZUtil::kDisconnectTimeoutUs,
                                         QELTBLE_ERROR_COMMUNICATION, true);
                }
                // Cleared last on the worker, so a notification already being dispatched finishes
                // before its match goes.
                connection->matchSlots.clear();
            });
        } catch (...) {
            // A lost connection has no worker left to run signal handlers.
        }
        // Unless another thread is still inside a call on this connection, this
        // stops and joins its worker; otherwise that thread does it when it
        // leaves.
        connection.reset();
    }
    // Handlers are cleared even when no connection was up, leaving no route from an earlier
    // session.
    std::lock_guard lock(handlersMutex_);
    handlers_.clear();
}

int GattLink::OnCharacteristicSignal(sd_bus_message* message, void* userdata,
                                     sd_bus_error* /*error*/) {
    // The userdata is the Connection given to MatchPropertiesChanged. A missing message or pointer
    // is ignored, and the handler returns 0 like every other path.
    if (message == nullptr || userdata == nullptr) {
        return 0;
    }
    try {
        Connection& connection = *static_cast<Connection*>(userdata);
        const char* path = sd_bus_message_get_path(message);
        // ReadNotifiedValue reuses `notified` as the buffer. A null path becomes empty, which
        // finds no handler because handlers are keyed by characteristic paths.
        if (ReadNotifiedValue(message, connection.notified)) {
            connection.link->DispatchNotification(path != nullptr ? path : "", connection.notified);
        }
    } catch (...) {
        // A notification that cannot be handled is dropped.
    }
    return 0;
}

int GattLink::OnDeviceSignal(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    if (message == nullptr || userdata == nullptr) {
        return 0;
    }
    try {
        Connection& connection = *static_cast<Connection*>(userdata);
        // Only a message that ReportsDisconnection accepts counts as a loss; other property
        // changes of the device are ignored.
        if (ReportsDisconnection(message)) {
            connection.link->ReportLoss();
        }
    } catch (...) {
        // Nothing may escape into the bus worker.
    }
    return 0;
}

}  // namespace Qelt::BLE
