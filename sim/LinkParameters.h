// What a connection to one peer settles on, as far as GATT clients see it:
// the ATT MTU (a notification or a write command carries at most MTU - 3
// bytes), the connection interval (an ATT request stays outstanding until
// the response comes back, at least one interval later) and the number of
// ATT bearers (one, or several with EATT).
#pragma once

#include <cstdint>

namespace QeltSim {

struct LinkParameters {
    // BlueZ offers 517; many peripherals settle on 247, some stay at 23.
    static constexpr uint16_t kMinimumMtu = 23;
    static constexpr uint16_t kMaximumMtu = 517;
    // 7.5 ms to 4 s on air.
    static constexpr uint64_t kMinimumIntervalUsec = 7'500;
    static constexpr uint64_t kMaximumIntervalUsec = 4'000'000;

    // BlueZ opens up to 3 EATT channels ([GATT] Channels); a peripheral
    // without EATT support has the one fixed channel.
    static constexpr uint8_t kMaximumBearers = 3;

    uint16_t mtu = 247;
    uint64_t connectionIntervalUsec = 30'000;
    uint8_t eattChannels = 1;

    // The largest value one notification or write command carries.
    uint16_t PacketPayload() const { return static_cast<uint16_t>(mtu - 3); }
};

}  // namespace QeltSim
