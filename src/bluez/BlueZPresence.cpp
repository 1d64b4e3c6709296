/*
 * Subscribes to and reads the bus signals that show whether BlueZ is still present for a client.
 * Each Match function wraps its subscription in a SlotPtr, or returns null when the bus refuses
 * it; the subscription lasts as long as the slot. The readers parse a signal body from its current
 * read position and give the neutral answer (kNone or false) on anything they cannot read.
 */
#include "bluez/BlueZPresence.h"

#include <cstring>

#include "bluez/BlueZNames.h"

namespace Qelt::BLE::BlueZUtil {

namespace {

SlotPtr AddMatch(sd_bus* bus, const char* rule, sd_bus_message_handler_t handler, void* userdata) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus, &slot, rule, handler, userdata) < 0) {
        return nullptr;
    }
    return SlotPtr(slot);
}

}  // namespace

SlotPtr MatchBlueZOwnerChanges(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata) {
    return AddMatch(bus, kBlueZOwnerChangedMatch, handler, userdata);
}

OwnerChange ReadBlueZOwnerChange(sd_bus_message* message) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // An empty new owner means the name was released: ("org.bluez", ":1.5", "") gives kLost,
    // ("org.bluez", "", ":1.9") gives kGained.
    if (message == nullptr ||
        sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 || name == nullptr ||
        newOwner == nullptr || std::strcmp(name, kBlueZService) != 0) {
        return OwnerChange::kNone;
    }
    return newOwner[0] == '\0' ? OwnerChange::kLost : OwnerChange::kGained;
}

SlotPtr MatchRemovedObjects(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata) {
    sd_bus_slot* slot = nullptr;
    // Builds the match from sender, root path, interface and member instead of a rule string.
    if (sd_bus_match_signal(bus, &slot, kBlueZService, kRootPath, kObjectManagerInterface,
                            kInterfacesRemoved, handler, userdata) < 0) {
        return nullptr;
    }
    return SlotPtr(slot);
}

bool ReportsRemoval(sd_bus_message* message, const std::string& path, const char* interface) {
    const char* removed = nullptr;
    // The path must match before the interface array is entered.
    if (message == nullptr || sd_bus_message_read_basic(message, 'o', &removed) <= 0 ||
        removed == nullptr || path != removed ||
        sd_bus_message_enter_container(message, 'a', "s") <= 0) {
        return false;
    }
    const char* name = nullptr;
    // Reads until the end of the array, where reading returns 0, or until the interface is found.
    while (sd_bus_message_read_basic(message, 's', &name) > 0) {
        if (name != nullptr && std::strcmp(name, interface) == 0) {
            return true;
        }
    }
    return false;
}

SlotPtr MatchAdapterChanges(sd_bus* bus, sd_bus_message_handler_t handler, void* userdata) {
    return AddMatch(bus, kAdapterPropertiesChangedMatch, handler, userdata);
}

bool ReportsPoweredOn(sd_bus_message* message) {
    const char* interface = nullptr;
    // Only the changed-properties dictionary is examined; the list of invalidated properties is
    // never reached.
    if (message == nullptr || sd_bus_message_read_basic(message, 's', &interface) <= 0 ||
        interface == nullptr || std::strcmp(interface, kAdapterInterface) != 0 ||
        sd_bus_message_enter_container(message, 'a', kPropertiesEntrySignature) <= 0) {
        return false;
    }
    // Each entry is a name and a variant; any entry that is not a boolean Powered is skipped and
    // exited.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read_basic(message, 's', &name) <= 0 || name == nullptr) {
            return false;
        }
        if (std::strcmp(name, kPoweredProperty) == 0 &&
            sd_bus_message_enter_container(message, 'v', "b") > 0) {
            int powered = 0;
            // Returns at the first Powered entry, whether true or false.
            return sd_bus_message_read_basic(message, 'b', &powered) > 0 && powered != 0;
        }
        if (sd_bus_message_skip(message, "v") < 0 || sd_bus_message_exit_container(message) < 0) {
            return false;
        }
    }
    return false;
}

}  // namespace Qelt::BLE::BlueZUtil
