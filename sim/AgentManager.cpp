/*
 * Implements the agent manager's three bus methods and the bookkeeping behind them. agents_ maps
 * each sending client to the one agent path it registered, and order_ holds the same clients with
 * the default agent at its front. RegisterAgent appends to the queue, RequestDefaultAgent moves a
 * client to its front, and both UnregisterAgent and a client leaving the bus go through Remove.
 * DefaultChanged tells the listener each time the front of the queue changes.
 */
#include "AgentManager.h"

#include <algorithm>
#include <set>

namespace QeltSim {

namespace {

constexpr const char* kPath = "/org/bluez";
constexpr const char* kInterface = "org.bluez.AgentManager1";

}  // namespace

AgentManager::AgentManager(SimContext& context) : context_(context) {
    ObjectTree& tree = context_.tree;
    tree.AddObject(kPath);
    tree.AddInterface(kPath, kInterface);
    tree.AddMethod(kPath, kInterface, "RegisterAgent",
                   {"os", "", [this](sd_bus_message* m) { return RegisterAgent(m); }});
    tree.AddMethod(kPath, kInterface, "UnregisterAgent",
                   {"o", "", [this](sd_bus_message* m) { return UnregisterAgent(m); }});
    tree.AddMethod(kPath, kInterface, "RequestDefaultAgent",
                   {"o", "", [this](sd_bus_message* m) { return RequestDefaultAgent(m); }});
    tree.Announce(kPath);
    // A client that leaves the bus loses its agent through the same Remove path as
    // UnregisterAgent; the destructor releases this token.
    watchToken_ = context_.clients.Listen([this](const std::string& client) { Remove(client); });
}

int AgentManager::RegisterAgent(sd_bus_message* call) {
    const std::string client = sd_bus_message_get_sender(call);
    // Checked before the arguments are read, so a second registration from the same client fails
    // even if it names another path.
    if (agents_.count(client) != 0) {
        return ReplyError(call, "org.bluez.Error.AlreadyExists", "Already Exists");
    }
    const char* path = nullptr;
    const char* capability = nullptr;
    sd_bus_message_read(call, "os", &path, &capability);
    static const std::set<std::string> kCapabilities = {
        "", "DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput", "KeyboardDisplay"};
    // Any capability outside this set is rejected before anything is stored.
    if (kCapabilities.count(capability) == 0) {
        return ReplyError(call, "org.bluez.Error.InvalidArguments",
                          "Invalid arguments in method call");
    }
    agents_[client] = path;
    order_.push_back(client);
    sd_bus_reply_method_return(call, "");
    // The first agent becomes the default.
    if (order_.size() == 1) {
        DefaultChanged();
    }
    return 1;
}

int AgentManager::UnregisterAgent(sd_bus_message* call) {
    const std::string client = sd_bus_message_get_sender(call);
    const auto it = agents_.find(client);
    if (it == agents_.end()) {
        return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    const char* path = nullptr;
    sd_bus_message_read(call, "o", &path);
    // The path must be the one this client registered. Naming another path gives the same error as
    // having no agent.
    if (it->second != path) {
        return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    sd_bus_reply_method_return(call, "");
    Remove(client);
    return 1;
}

int AgentManager::RequestDefaultAgent(sd_bus_message* call) {
    const std::string client = sd_bus_message_get_sender(call);
    const auto it = agents_.find(client);
    if (it == agents_.end()) {
        return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    const char* path = nullptr;
    sd_bus_message_read(call, "o", &path);
    if (it->second != path) {
        return ReplyError(call, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    }
    sd_bus_reply_method_return(call, "");
    // order_ cannot be empty here, because the client is in agents_. Example: with order_ [A, B,
    // C], a request from B gives [B, A, C] and the listener is called with true. A request from A
    // changes nothing and notifies no one.
    if (order_.front() != client) {
        order_.erase(std::find(order_.begin(), order_.end(), client));
        order_.insert(order_.begin(), client);
        DefaultChanged();
    }
    return 1;
}

void AgentManager::Remove(const std::string& client) {
    // Clients that never registered an agent, including those that leave the bus without one, stop
    // here.
    if (agents_.erase(client) == 0) {
        return;
    }
    // This is read before the erase. Removing a client that is not the default leaves the head in
    // place, so no notification is sent. Removing the last agent notifies the listener with false.
    const bool wasDefault = order_.front() == client;
    order_.erase(std::find(order_.begin(), order_.end(), client));
    if (wasDefault) {
        DefaultChanged();
    }
}

void AgentManager::DefaultChanged() {
    if (onDefaultChanged_) {
        onDefaultChanged_(!order_.empty());
    }
}

}  // namespace QeltSim
