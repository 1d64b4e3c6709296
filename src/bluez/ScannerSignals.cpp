/*
 * Handles the two bus signals the scanner needs for its list: objects added to BlueZ's tree and
 * property changes of devices. Each entry point checks for nulls, passes the message to a handler
 * and drops any exception, always returning 0 so that sd-bus goes on dispatching the message. A
 * new adapter also gives stopped discovery another try through OnAdapterReady.
 */
#include "bluez/ScannerSignals.h"

#include <cstring>
#include <string>

#include "bluez/BlueZBleScanner.h"
#include "bluez/BlueZNames.h"
#include "bluez/DeviceName.h"
#include "bluez/ObjEntry.h"
#include "bluez/PropertyParsing.h"

namespace Qelt::BLE {

namespace {

// The InterfacesAdded body is the object path followed by its interfaces with their properties.
void HandleInterfacesAdded(sd_bus_message* message, BlueZBleScanner& scanner) {
    const char* path = nullptr;
    if (sd_bus_message_read_basic(message, 'o', &path) <= 0 || path == nullptr) {
        return;
    }
    BlueZUtil::ObjEntry entry;
    entry.path = path;
    BlueZUtil::ParseInterfaceList(message, entry);
    scanner.OnInterfacesAdded(entry);
    // Checked after the scanner has seen the entry, so that a new adapter can restart discovery
    // that BlueZ lost.
    if (entry.Has(BlueZUtil::kAdapterInterface)) {
        scanner.OnAdapterReady(sd_bus_message_get_bus(message));
    }
}

void HandleDevicePropertiesChanged(sd_bus_message* message, BlueZBleScanner& scanner) {
    // PropertiesChanged carries the object path only in its header, not in its body.
    const char* path = sd_bus_message_get_path(message);
    const char* interface = nullptr;
    if (path == nullptr || sd_bus_message_read_basic(message, 's', &interface) <= 0 ||
        interface == nullptr || std::strcmp(interface, BlueZUtil::kDeviceInterface) != 0) {
        return;
    }
    BlueZUtil::PropertyMap changed;
    BlueZUtil::ParsePropsDict(message, changed);
    // DeviceName is empty when the change holds no name, so a change of only Connected is ignored.
    const std::string name = BlueZUtil::DeviceName(changed);
    if (!name.empty()) {
        scanner.OnDevicePropertiesChanged(path, name);
    }
}

}  // namespace

int OnInterfacesAddedSignal(sd_bus_message* message, void* scanner, sd_bus_error* /*error*/) {
    // Returning 0 leaves a message the handler cannot use to any other handler.
    if (message == nullptr || scanner == nullptr) {
        return 0;
    }
    try {
        HandleInterfacesAdded(message, *static_cast<BlueZBleScanner*>(scanner));
    } catch (...) {
        // A report that cannot be handled is dropped.
    }
    return 0;
}

int OnDevicePropertiesChangedSignal(sd_bus_message* message, void* scanner,
                                    sd_bus_error* /*error*/) {
    if (message == nullptr || scanner == nullptr) {
        return 0;
    }
    try {
        HandleDevicePropertiesChanged(message, *static_cast<BlueZBleScanner*>(scanner));
    } catch (...) {
        // A report that cannot be handled is dropped.
    }
    return 0;
}

}  // namespace Qelt::BLE
