// Whether BlueZ is still there for what a client holds: bluetoothd going
// away (org.bluez losing its owner) and coming back (a new owner), an
// object leaving BlueZ's tree, an adapter being powered. A bluetoothd that
// dies, or an adapter that is unplugged, takes its devices with it without
// reporting them disconnected; these signals are all a client hears.
// Every reader takes a signal positioned at its start; a body that cannot be
// read reports nothing.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "bluez/BusResources.h"

namespace Qelt::BLE::BlueZUtil {

enum class OwnerChange {
    kNone,    // not about org.bluez, or unreadable
    kLost,    // org.bluez has no owner any more
    kGained,  // a new owner took org.bluez
};

// Calls `handler` for every change of org.bluez's owner; null when the bus
// refuses the match.
SlotPtr MatchBlueZOwnerChanges(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata);
// Reads NameOwnerChanged: `s` name, `s` old owner, `s` new owner.
OwnerChange ReadBlueZOwnerChange(sd_bus_message* message);

// Calls `handler` for every object removed from BlueZ's tree; null when the
// bus refuses the match.
SlotPtr MatchRemovedObjects(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata);
// Reads InterfacesRemoved (`o` path, `as` interfaces): true when it removes
// `interface` from the object at `path`.
bool ReportsRemoval(sd_bus_message* message, const std::string& path, const char* interface);

// Calls `handler` for every property change of an adapter; null when the
// bus refuses the match.
SlotPtr MatchAdapterChanges(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata);
// Reads PropertiesChanged of an adapter: true when it says Powered true.
bool ReportsPoweredOn(sd_bus_message* message);

}  // namespace Qelt::BLE::BlueZUtil
