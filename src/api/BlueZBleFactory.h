// The factory behind BLEFactory::GetInstance: the adapter is the BlueZ
// scanner singleton; devices are opened through BlueZ.
#pragma once

#include "api/BLEFactory.h"

namespace Qelt::BLE {

class BlueZBleFactory final : public BLEFactory {
public:
    IAdapter* GetAdapter() override;
    IDevice* CreateDevice(const std::string& deviceName, IProtocolHandler* handler,
                          DeviceHandleSource handleSource) override;
};

}  // namespace Qelt::BLE
