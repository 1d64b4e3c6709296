// The factory that hands out the adapter and creates device objects.
#pragma once

#include <string>

#include "device/IDevice.h"

namespace Qelt::BLE {

class IAdapter;
class IProtocolHandler;

class BLEFactory {
public:
    // The process-wide factory (a BlueZBleFactory).
    static BLEFactory& GetInstance();

    // The scanner singleton; throws what its construction throws.
    virtual IAdapter* GetAdapter() = 0;
    // A new, opened device owned by the caller. With a null handler the
    // device chooses its protocol itself; `handleSource` tells it the handle
    // it is listed under. Throws what opening throws.
    virtual IDevice* CreateDevice(const std::string& deviceName, IProtocolHandler* handler,
                                  DeviceHandleSource handleSource) = 0;

    virtual ~BLEFactory() = default;
};

}  // namespace Qelt::BLE
