// org.bluez.AgentManager1 on /org/bluez: clients register pairing agents
// (bluetoothctl does at start). The simulator never pairs, so agents are only
// kept, checked and forgotten when their client leaves the bus. As in BlueZ
// (with AlwaysPairable off), the agents form a queue whose head is the
// default agent; whenever the default changes the adapter learns it: with an
// agent it becomes pairable, without one it stops being pairable.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimContext.h"

namespace QeltSim {

class AgentManager {
public:
    explicit AgentManager(SimContext& context);
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;
    ~AgentManager() { context_.clients.Unlisten(watchToken_); }

    // Called with true when a (new) default agent is set, false when the
    // last agent is gone.
    void OnDefaultChanged(std::function<void(bool present)> listener) {
        onDefaultChanged_ = std::move(listener);
    }
    bool HasAgent() const { return !order_.empty(); }

private:
    int RegisterAgent(sd_bus_message* call);
    int UnregisterAgent(sd_bus_message* call);
    int RequestDefaultAgent(sd_bus_message* call);
    void Remove(const std::string& client);
    void DefaultChanged();

    SimContext& context_;
    std::map<std::string, std::string> agents_;  // client -> agent path
    std::vector<std::string> order_;             // clients, the default first
    std::function<void(bool)> onDefaultChanged_;
    int watchToken_ = 0;
};

}  // namespace QeltSim
