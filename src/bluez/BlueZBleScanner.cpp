/*
 * Keeps the process-wide list of serial numbers that BlueZ reports over the system bus and hands
 * it to the application. Bus work runs as tasks given to the connection's Execute: construction
 * finds a powered adapter and subscribes to device reports, and starting discovery also reports
 * devices BlueZ already holds. OnDeviceFound adds or refreshes entries under listMutex_ and posts
 * AnnounceDevices to the dispatcher, which snapshots the list and calls the application outside
 * the lock. Shutdown and the destructor stop the dispatcher before dropping the connection and
 * release the subscriptions last.
 */
#include "bluez/BlueZBleScanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ApiException.h"
#include "bluez/BlueZNames.h"
#include "bluez/CallNoArg.h"
#include "bluez/DeviceName.h"
#include "bluez/ManagedObjects.h"
#include "bluez/ScannerSignals.h"
#include "bluez/SerialNumberShape.h"
#include "qeltble.h"

namespace Qelt::BLE {

using BlueZUtil::BlueZConnection;
using BlueZUtil::CallbackDispatcher;

namespace {

// One less than the slot size, so the zeroed last byte of each announced slot remains the
// terminating NUL.
constexpr std::size_t kAnnouncedNameLength = QELTBLE_DEVICENAME_LENGTH_MAX - 1;

// False also when the property cannot be read.
bool IsPowered(sd_bus* bus, const std::string& adapterPath) {
    BlueZUtil::BusError error;
    int powered = 0;
    const int result = sd_bus_get_property_trivial(
        bus, BlueZUtil::kBlueZService, adapterPath.c_str(), BlueZUtil::kAdapterInterface,
        BlueZUtil::kPoweredProperty, error.Get(), 'b', &powered);
    // The 'b' type reads the boolean into an int; a failed read counts as unpowered, so callers
    // report an unpowered adapter instead of a bus error.
    return result >= 0 && powered != 0;
}

// Asks for low-energy devices only. Failures are ignored: discovery works
// without the filter.
void SetLowEnergyDiscoveryFilter(sd_bus* bus, const std::string& adapterPath) {
    sd_bus_message* rawCall = nullptr;
    if (sd_bus_message_new_method_call(bus, &rawCall, BlueZUtil::kBlueZService, adapterPath.c_str(),
                                       BlueZUtil::kAdapterInterface,
                                       BlueZUtil::kSetDiscoveryFilter) < 0) {
        return;
    }
    BlueZUtil::MessagePtr call(rawCall);
    // One dictionary entry: the transport option mapped to a string variant holding the low-energy
    // value.
    if (sd_bus_message_append(call.get(), "a{sv}", 1, BlueZUtil::kTransportOption, "s",
                              BlueZUtil::kTransportLowEnergy) < 0) {
        return;
    }
    BlueZUtil::BusError error;
    sd_bus_message* rawReply = nullptr;
    // The call's result is not checked; wrapping the reply only frees it.
    sd_bus_call(bus, call.get(), BlueZUtil::kAdapterCallTimeoutUs, error.Get(), &rawReply);
    BlueZUtil::MessagePtr reply(rawReply);
}

void StopDiscovery(sd_bus* bus, const std::string& adapterPath) {
    BlueZUtil::CallNoArg(bus, adapterPath, BlueZUtil::kAdapterInterface, BlueZUtil::kStopDiscovery,
                         BlueZUtil::kAdapterCallTimeoutUs, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE,
                         true);
}

// The name of the object's device interface; empty when it is no device.
std::string NameOfDevice(const BlueZUtil::ObjEntry& object) {
    const auto device = object.interfaces.find(BlueZUtil::kDeviceInterface);
    return device != object.interfaces.end() ? BlueZUtil::DeviceName(device->second)
                                             : std::string();
}

}  // namespace

BlueZBleScanner& BlueZBleScanner::GetInstance() {
    static BlueZBleScanner instance;
    return instance;
}

// Members are built in declaration order, so the dispatcher and connection exist before SetUp runs
// on the connection's worker.
BlueZBleScanner::BlueZBleScanner()
    : dispatcher_(std::make_unique<CallbackDispatcher>()),
      connection_(std::make_shared<BlueZConnection>()) {
    // On failure the members unwind: the connection first (its worker ends),
    // then the dispatcher, then any subscription made so far.
    connection_->Execute([this](sd_bus* bus) { SetUp(bus); });
}

BlueZBleScanner::~BlueZBleScanner() {
    {
        // Emptying the list first means a still-queued announcement finds nothing to report; the
        // dispatcher is then stopped so no callback runs during teardown.
        std::lock_guard lock(listMutex_);
        devices_.clear();
        onDeviceDiscovered_ = nullptr;
        onDeviceListChanged_ = nullptr;
        nameFilter_ = nullptr;
    }
    dispatcher_->Stop();
    std::shared_ptr<BlueZConnection> connection;
    {
        // Taken out under connectionMutex_, so Connection() returns null from now on; a thread
        // still inside Execute keeps its own copy alive.
        std::lock_guard lock(connectionMutex_);
        connection.swap(connection_);
    }
    connection.reset();
    ReleaseSubscriptions();  // the worker has ended
}

void BlueZBleScanner::SetUp(sd_bus* bus) {
    const std::vector<BlueZUtil::ObjEntry> objects = BlueZUtil::GetManagedObjects(bus);
    // The first object in BlueZ's tree with the adapter interface is used; adapterPath_ is set
    // only once it also proves powered.
    const auto adapter = std::find_if(
        objects.begin(), objects.end(),
        [](const BlueZUtil::ObjEntry& object) { return object.Has(BlueZUtil::kAdapterInterface); });
    if (adapter == objects.end()) {
        throw ApiException(kNoAdapterMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    if (!IsPowered(bus, adapter->path)) {
        throw ApiException(kAdapterNotEnabledMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    adapterPath_ = adapter->path;
    Subscribe(bus);
}

void BlueZBleScanner::Subscribe(sd_bus* bus) {
    sd_bus_slot* slot = nullptr;
    // Both handlers receive `this`, so the slots must be released before the scanner goes; each
    // slot is stored as soon as it exists so a later failure still frees it.
    if (sd_bus_match_signal(bus, &slot, BlueZUtil::kBlueZService, BlueZUtil::kRootPath,
                            BlueZUtil::kObjectManagerInterface, BlueZUtil::kInterfacesAdded,
                            OnInterfacesAddedSignal, this) < 0) {
        throw ApiException(kDeviceSubscriptionFailedMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    interfacesAddedSlot_.reset(slot);
    slot = nullptr;
    if (sd_bus_add_match(bus, &slot, BlueZUtil::kDevicePropertiesChangedMatch,
                         OnDevicePropertiesChangedSignal, this) < 0) {
        throw ApiException(kPropertySubscriptionFailedMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    propertiesChangedSlot_.reset(slot);
    WatchBlueZ(bus);
}

void BlueZBleScanner::ReleaseSubscriptions() {
    // Resetting a slot ends its match; resetting an empty one does nothing, which lets Shutdown
    // call this twice.
    interfacesAddedSlot_.reset();
    propertiesChangedSlot_.reset();
    ownerChangedSlot_.reset();
    adapterChangedSlot_.reset();
}

std::shared_ptr<BlueZConnection> BlueZBleScanner::Connection() const {
    // A copy is returned so the caller can keep using the connection after the lock is dropped,
    // even if Shutdown takes it away meanwhile.
    std::lock_guard lock(connectionMutex_);
    return connection_;
}

void BlueZBleScanner::StartScanning() {
    const std::shared_ptr<BlueZConnection> connection = Connection();
    // Null after Shutdown, so starting then does nothing.
    if (!connection) {
        return;
    }
    connection->Execute([this](sd_bus* bus) { Start(bus); });
    // Set only after Execute returned, so a failed start leaves the flag unchanged; the
    // announcement lets the application see the list even when no new device turns up.
    scanning_ = true;
    PostAnnouncement();
}

void BlueZBleScanner::Start(sd_bus* bus) {
    // Checked on every start, since the adapter may have been switched off after construction.
    if (!IsPowered(bus, adapterPath_)) {
        throw ApiException(kAdapterNotPoweredMessage, QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    SetLowEnergyDiscoveryFilter(bus, adapterPath_);
    // Fails harmlessly when discovery is already running.
    BlueZUtil::CallNoArg(bus, adapterPath_, BlueZUtil::kAdapterInterface,
                         BlueZUtil::kStartDiscovery, BlueZUtil::kAdapterCallTimeoutUs,
                         QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE, true);
    // Devices BlueZ already knows, also remembered ones that are silent now.
    for (const BlueZUtil::ObjEntry& object : BlueZUtil::GetManagedObjects(bus)) {
        // Each known device goes through OnDeviceFound like a fresh report, so names already
        // listed are only refreshed.
        if (object.Has(BlueZUtil::kDeviceInterface)) {
            OnDeviceFound(NameOfDevice(object), object.path, true);
        }
    }
}

void BlueZBleScanner::StopScanning() {
    const std::shared_ptr<BlueZConnection> connection = Connection();
    if (!connection) {
        return;
    }
    connection->Execute([this](sd_bus* bus) { StopDiscovery(bus, adapterPath_); });
    scanning_ = false;
}

bool BlueZBleScanner::IsScanning() const {
    // After Shutdown this is false whatever scanning_ holds.
    return Connection() != nullptr && scanning_;
}

bool BlueZBleScanner::IsCallbackThread() const {
    return dispatcher_->IsDispatcherThread();
}

void BlueZBleScanner::Shutdown() {
    if (IsCallbackThread()) {
        // Stopping the dispatcher would wait for the very callback running it.
        throw ApiException(kShutdownFromCallbackMessage, QELTBLE_ERROR_GENERAL);
    }
    // The own-thread check comes first, so a refused call does not mark the scanner as shut down;
    // a second call returns at once.
    if (shutDown_.exchange(true)) {
        return;
    }
    if (const std::shared_ptr<BlueZConnection> connection = Connection()) {
        try {
            // Stopping discovery and releasing the subscriptions run on the worker, where the
            // slots were made.
            connection->Execute([this](sd_bus* bus) {
                StopDiscovery(bus, adapterPath_);
                ReleaseSubscriptions();
            });
        } catch (const std::exception&) {
            // The connection is lost and its worker has ended; the
            // subscriptions are released below.
        }
    }
    dispatcher_->Stop();
    {
        // Cleared under listMutex_ after shutDown_ is set, so OnDeviceFound cannot list anything
        // again.
        std::lock_guard lock(listMutex_);
        devices_.clear();
        onDeviceDiscovered_ = nullptr;
        onDeviceListChanged_ = nullptr;
    }
    scanning_ = false;
    std::shared_ptr<BlueZConnection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        connection.swap(connection_);
    }
    connection.reset();
    // Frees any slot the worker task did not reach because the connection had already failed.
    ReleaseSubscriptions();
}

void BlueZBleScanner::RegisterDeviceDiscoveredCallback(
    QELTBLE_DEVICE_DISCOVERED_CALLBACK callback) {
    std::lock_guard lock(listMutex_);
    onDeviceDiscovered_ = callback;
}

void BlueZBleScanner::RegisterDeviceListChangedCallback(
    QELTBLE_DEVICE_LIST_CHANGED_CALLBACK callback) {
    std::lock_guard lock(listMutex_);
    onDeviceListChanged_ = callback;
}

uint32_t BlueZBleScanner::GetDiscoveredDeviceCount() {
    std::lock_guard lock(listMutex_);
    return static_cast<uint32_t>(devices_.size());
}

int32_t BlueZBleScanner::GetDiscoveredDeviceName(uint32_t index, char* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) {
        return QELTBLE_ERROR_INVALID_ARGUMENT;
    }
    std::lock_guard lock(listMutex_);
    if (index >= devices_.size()) {
        return QELTBLE_ERROR_INVALID_ARGUMENT;
    }
    const std::string& name = devices_[index].name;
    // Leaves one byte for the NUL: with length 5 the name "SN1234567" comes back as "SN12"; length
    // 0 was refused above, so length - 1 cannot wrap.
    const std::size_t copied = std::min<std::size_t>(name.size(), length - 1);
    std::memcpy(buffer, name.data(), copied);
    buffer[copied] = '\0';
    return 0;
}

void BlueZBleScanner::SetDeviceNameFilter(std::function<bool(const std::string&)> filter) {
    std::lock_guard lock(listMutex_);
    nameFilter_ = std::move(filter);
}

bool BlueZBleScanner::ResolveLiveObjectPath(const std::string& name, std::string& objectPath) {
    const std::shared_ptr<BlueZConnection> connection = Connection();
    if (!connection || name.empty()) {
        return false;
    }
    std::string found;
    // Searches BlueZ's live tree, not the list; `return` only ends the lambda early. On false
    // objectPath is left untouched.
    connection->Execute([&](sd_bus* bus) {
        for (const BlueZUtil::ObjEntry& object : BlueZUtil::GetManagedObjects(bus)) {
            if (object.Has(BlueZUtil::kDeviceInterface) && NameOfDevice(object) == name) {
                found = object.path;
                return;
            }
        }
    });
    if (found.empty()) {
        return false;
    }
    objectPath = std::move(found);
    return true;
}

bool BlueZBleScanner::FindObjectPath(const std::string& name, std::string& objectPath, bool& live) {
    std::lock_guard lock(listMutex_);
    // The outputs are written only when a match is found.
    for (const DiscoveredDevice& device : devices_) {
        if (device.name == name) {
            objectPath = device.objectPath;
            live = device.live;
            return true;
        }
    }
    return false;
}

bool BlueZBleScanner::OnDeviceFound(const std::string& name, const std::string& objectPath,
                                    bool live) {
    if (name.empty() || objectPath.empty()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(listMutex_);
        // Checked under the same lock Shutdown clears the list with, so nothing is listed after
        // it.
        if (shutDown_) {
            return false;
        }
        // Entries are keyed by name: the same serial seen at a new object path updates the path
        // and live flag in place, skips the filter and posts no announcement.
        for (DiscoveredDevice& device : devices_) {
            if (device.name == name) {
                device.lastSeen = now;
                device.objectPath = objectPath;
                device.live = live;
                return false;
            }
        }
        if (!Accepts(name)) {
            return false;
        }
        devices_.push_back(DiscoveredDevice{name, objectPath, live, now});
    }
    // Posted after the lock is dropped, since the dispatcher runs the application's callbacks.
    PostAnnouncement();
    return true;
}

bool BlueZBleScanner::Accepts(const std::string& name) const {
    // A set filter replaces the serial-number shape test instead of adding to it.
    return nameFilter_ ? nameFilter_(name) : HasSerialNumberShape(name);
}

void BlueZBleScanner::OnInterfacesAdded(const BlueZUtil::ObjEntry& entry) {
    if (entry.Has(BlueZUtil::kDeviceInterface)) {
        OnDeviceFound(NameOfDevice(entry), entry.path, true);
    }
}

void BlueZBleScanner::OnDevicePropertiesChanged(const std::string& objectPath,
                                                const std::string& name) {
    // A renamed device counts as a new sighting under its new name; the entry for its old name
    // stays listed.
    OnDeviceFound(name, objectPath, true);
}

void BlueZBleScanner::PostAnnouncement() {
    // Runs later on the dispatcher; each post announces the whole list as it is when it runs.
    dispatcher_->Post([this] { AnnounceDevices(); });
}

void BlueZBleScanner::AnnounceDevices() {
    std::vector<std::string> names;
    QELTBLE_DEVICE_DISCOVERED_CALLBACK onDiscovered = nullptr;
    QELTBLE_DEVICE_LIST_CHANGED_CALLBACK onListChanged = nullptr;
    {
        // Names and callbacks are copied under the lock and used after it, so a callback may call
        // back into the scanner without deadlocking; an empty list announces nothing.
        std::lock_guard lock(listMutex_);
        if (devices_.empty()) {
            return;
        }
        names.reserve(devices_.size());
        for (const DiscoveredDevice& device : devices_) {
            names.push_back(device.name);
        }
        onDiscovered = onDeviceDiscovered_;
        onListChanged = onDeviceListChanged_;
    }
    const auto count = static_cast<uint32_t>(names.size());
    // The count goes out before the names.
    if (onListChanged != nullptr) {
        onListChanged(count);
    }
    if (onDiscovered != nullptr) {
        // Zeroed slots: every name ends in a NUL, cut to 14 characters.
        auto slots = std::make_unique<char[][QELTBLE_DEVICENAME_LENGTH_MAX]>(count);
        for (uint32_t i = 0; i < count; ++i) {
            const std::string& name = names[i];
            std::memcpy(slots[i], name.data(), std::min(name.size(), kAnnouncedNameLength));
        }
        // The slots live only until this function returns, so the callback must copy any name it
        // keeps.
        onDiscovered(slots.get(), count);
    }
}

}  // namespace Qelt::BLE
