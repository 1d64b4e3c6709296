/*
 * Fetches BlueZ's whole object tree with one GetManagedObjects call and turns the reply into a
 * list of ObjEntry values. A failed call throws with the cause; a reply that cannot be read yields
 * what could be read, down to an empty list.
 */
#include "bluez/ManagedObjects.h"

#include <string>

#include "base/ApiException.h"
#include "bluez/BlueZNames.h"
#include "bluez/BusResources.h"
#include "bluez/PropertyParsing.h"
#include "qeltble.h"

namespace Qelt::BLE::BlueZUtil {

namespace {

std::vector<ObjEntry> ReadObjects(sd_bus_message* reply) {
    std::vector<ObjEntry> objects;
    // A reply of a different shape yields an empty list rather than an error.
    if (sd_bus_message_enter_container(reply, 'a', kManagedObjectsEntrySignature) <= 0) {
        return objects;
    }
    while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        ObjEntry entry;
        const char* path = nullptr;
        // An unreadable path leaves the entry's path empty, but the entry is still listed.
        if (sd_bus_message_read_basic(reply, 'o', &path) > 0 && path != nullptr) {
            entry.path = path;
        }
        // ParseInterfaceList reads the interfaces and their properties that follow the path.
        ParseInterfaceList(reply, entry);
        objects.push_back(std::move(entry));
        // If an entry cannot be left, reading stops and the objects read so far are returned.
        if (sd_bus_message_exit_container(reply) < 0) {
            return objects;
        }
    }
    sd_bus_message_exit_container(reply);
    return objects;
}

}  // namespace

std::vector<ObjEntry> GetManagedObjects(sd_bus* bus) {
    BusError error;
    sd_bus_message* rawReply = nullptr;
    const int result = sd_bus_call_method(bus, kBlueZService, kRootPath, kObjectManagerInterface,
                                          kGetManagedObjects, error.Get(), &rawReply, nullptr);
    MessagePtr reply(rawReply);
    // A failed call means BlueZ cannot be reached, so the error code is BLUETOOTH_UNAVAILABLE.
    if (result < 0) {
        throw ApiException(kEnumerationFailedMessage + error.Detail(result),
                           QELTBLE_ERROR_BLUETOOTH_UNAVAILABLE);
    }
    return ReadObjects(reply.get());
}

}  // namespace Qelt::BLE::BlueZUtil
