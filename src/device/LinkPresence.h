// The signs of a lost link that BlueZ gives without saying Connected false:
// org.bluez losing its owner (bluetoothd stopped or died, taking every link
// with it) and the amplifier's device object leaving BlueZ's tree (its
// adapter was removed, say). A link watches for them on its own bus as long
// as it is up, beside the Connected property.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>

#include "bluez/BusResources.h"

namespace Qelt::BLE {

class LinkPresence {
public:
    // Watches for the device at `devicePath`; `onLost` runs on the bus's
    // worker at each sign. A sign the bus refuses to watch for goes
    // unwatched: the link itself stands.
    LinkPresence(sd_bus* bus, std::string devicePath, std::function<void()> onLost);
    LinkPresence(const LinkPresence&) = delete;
    LinkPresence& operator=(const LinkPresence&) = delete;

private:
    static int OnOwnerChanged(sd_bus_message* message, void* presence, sd_bus_error* error);
    static int OnObjectRemoved(sd_bus_message* message, void* presence, sd_bus_error* error);

    const std::string devicePath_;
    const std::function<void()> onLost_;
    BlueZUtil::SlotPtr ownerSlot_;
    BlueZUtil::SlotPtr removedSlot_;
};

}  // namespace Qelt::BLE
