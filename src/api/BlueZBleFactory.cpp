/*
 * Backs the BLEFactory interface with BlueZ: one factory for the process, the scanner singleton as
 * the adapter, and a new BlueZBleDevice for each CreateDevice call.
 */
#include "api/BlueZBleFactory.h"

#include <utility>

#include "bluez/BlueZBleScanner.h"
#include "device/BlueZBleDevice.h"

namespace Qelt::BLE {

BLEFactory& BLEFactory::GetInstance() {
    static BlueZBleFactory factory;
    return factory;
}

IAdapter* BlueZBleFactory::GetAdapter() {
    return &BlueZBleScanner::GetInstance();
}

IDevice* BlueZBleFactory::CreateDevice(const std::string& deviceName, IProtocolHandler* handler,
                                       DeviceHandleSource handleSource) {
    // Returned raw; the caller deletes it.
    return new BlueZBleDevice(deviceName, handler, std::move(handleSource));
}

}  // namespace Qelt::BLE
