#include "device/LinkPresence.h"

#include <utility>

#include "bluez/BlueZNames.h"
#include "bluez/BlueZPresence.h"

namespace Qelt::BLE {

LinkPresence::LinkPresence(sd_bus* bus, std::string devicePath, std::function<void()> onLost)
    : devicePath_(std::move(devicePath)), onLost_(std::move(onLost)) {
    ownerSlot_ = BlueZUtil::MatchBlueZOwnerChanges(bus, &LinkPresence::OnOwnerChanged, this);
    removedSlot_ = BlueZUtil::MatchRemovedObjects(bus, &LinkPresence::OnObjectRemoved, this);
}

int LinkPresence::OnOwnerChanged(sd_bus_message* message, void* presence, sd_bus_error* /*error*/) {
    try {
        auto& self = *static_cast<LinkPresence*>(presence);
        // A new owner is a new bluetoothd, which knows nothing of this link:
        // only the loss matters, and it was reported when the owner went.
        if (BlueZUtil::ReadBlueZOwnerChange(message) == BlueZUtil::OwnerChange::kLost) {
            self.onLost_();
        }
    } catch (...) {
        // Nothing may escape into the bus worker.
    }
    return 0;
}

int LinkPresence::OnObjectRemoved(sd_bus_message* message, void* presence,
                                  sd_bus_error* /*error*/) {
    try {
        auto& self = *static_cast<LinkPresence*>(presence);
        if (BlueZUtil::ReportsRemoval(message, self.devicePath_, BlueZUtil::kDeviceInterface)) {
            self.onLost_();
        }
    } catch (...) {
        // Nothing may escape into the bus worker.
    }
    return 0;
}

}  // namespace Qelt::BLE
