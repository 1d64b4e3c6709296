// The scanner across a restart of BlueZ. When bluetoothd goes, its discovery
// sessions go with it, and a new bluetoothd starts without any: discovery
// that the application had running is started again once BlueZ is back with
// an adapter that is powered. bluetoothd takes its name before it exports
// its adapters and may power an adapter only after exporting it, so each of
// those three events gives discovery another try.
#include <algorithm>
#include <vector>

#include "bluez/BlueZBleScanner.h"
#include "bluez/BlueZNames.h"
#include "bluez/BlueZPresence.h"
#include "bluez/ManagedObjects.h"

namespace Qelt::BLE {

namespace {

BlueZBleScanner* ScannerOf(void* userdata) {
    return static_cast<BlueZBleScanner*>(userdata);
}

int OnOwnerChangedSignal(sd_bus_message* message, void* scanner, sd_bus_error* /*error*/) {
    try {
        const BlueZUtil::OwnerChange change = BlueZUtil::ReadBlueZOwnerChange(message);
        if (change != BlueZUtil::OwnerChange::kNone) {
            ScannerOf(scanner)->OnBlueZOwnerChanged(sd_bus_message_get_bus(message),
                                                    change == BlueZUtil::OwnerChange::kGained);
        }
    } catch (...) {
        // A report that cannot be handled is dropped.
    }
    return 0;
}

int OnAdapterChangedSignal(sd_bus_message* message, void* scanner, sd_bus_error* /*error*/) {
    try {
        if (BlueZUtil::ReportsPoweredOn(message)) {
            ScannerOf(scanner)->OnAdapterReady(sd_bus_message_get_bus(message));
        }
    } catch (...) {
        // A report that cannot be handled is dropped.
    }
    return 0;
}

}  // namespace

void BlueZBleScanner::WatchBlueZ(sd_bus* bus) {
    ownerChangedSlot_ = BlueZUtil::MatchBlueZOwnerChanges(bus, &OnOwnerChangedSignal, this);
    adapterChangedSlot_ = BlueZUtil::MatchAdapterChanges(bus, &OnAdapterChangedSignal, this);
}

void BlueZBleScanner::OnBlueZOwnerChanged(sd_bus* bus, bool present) {
    if (!present) {
        discoveryLost_ = discoveryLost_ || scanning_;
        return;
    }
    OnAdapterReady(bus);
}

void BlueZBleScanner::OnAdapterReady(sd_bus* bus) {
    if (!discoveryLost_ || !scanning_ || bus == nullptr) {
        return;
    }
    try {
        // The first adapter again, as at construction: the new bluetoothd
        // may list its adapters anew.
        const std::vector<BlueZUtil::ObjEntry> objects = BlueZUtil::GetManagedObjects(bus);
        const auto adapter = std::find_if(objects.begin(), objects.end(), [](const auto& object) {
            return object.Has(BlueZUtil::kAdapterInterface);
        });
        if (adapter == objects.end()) {
            return;
        }
        adapterPath_ = adapter->path;
        Start(bus);
    } catch (...) {
        // Not ready yet (no adapter, not powered): the next event tries again.
        return;
    }
    discoveryLost_ = false;
    PostAnnouncement();
}

}  // namespace Qelt::BLE
