// What the parts of the simulator share: the event loop, the object tree, the
// client watch, the counters, the timings, and a way for a peer to restart
// itself.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

#include "ClientWatch.h"
#include "Counters.h"
#include "ObjectTree.h"
#include "Options.h"
#include "SdBus.h"

namespace QeltSim {

class Peer;

struct SimContext {
    sd_event* event;
    ObjectTree& tree;
    ClientWatch& clients;
    Counters& counters;
    Timings timings;
    std::mt19937 random{20240611u};
    // Switches a peer off now and on again after a pause (a peer restarting
    // itself).
    std::function<void(Peer&, uint64_t pauseUsec)> powerCycle{};
};

}  // namespace QeltSim
