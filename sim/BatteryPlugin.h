// BlueZ's battery plugin for one device. When the GATT client of a
// connection is ready and the device has a Battery service, the plugin reads
// the Battery Level (2A19) and registers for its notifications through a GATT
// client instance of its own (its own CCCD write, independent of the D-Bus
// clients' sessions). Once registered, the device object gets
// org.bluez.Battery1 with Percentage (y), signalled with InterfacesAdded and
// a PropertiesChanged; a notified level that differs from the last changes
// it. A level above 100 leaves Percentage absent. The interface goes when the
// link does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "GattDatabase.h"
#include "SimContext.h"

namespace QeltSim {

class BatteryPlugin {
public:
    static constexpr const char* kInterface = "org.bluez.Battery1";

    BatteryPlugin(SimContext& context, std::string devicePath);
    BatteryPlugin(const BatteryPlugin&) = delete;
    BatteryPlugin& operator=(const BatteryPlugin&) = delete;
    ~BatteryPlugin();

    // The GATT client of a new connection is ready.
    void LinkUp(GattDatabase& gatt);
    // The link is going down: the interface is removed.
    void LinkDown();

private:
    void Read(bool ok, const Bytes& value);
    void Registered(bool ok, uint8_t initial);
    void Notified(const Bytes& value);
    void Update(uint8_t level);

    SimContext& context_;
    const std::string path_;
    GattDatabase* gatt_ = nullptr;
    // Callbacks of an earlier link are ignored.
    uint64_t link_ = 0;
    bool exported_ = false;
    std::optional<uint8_t> level_;
};

}  // namespace QeltSim
