/*
 * Owns the event loop and two system-bus connections, one for org.bluez and one for the control
 * name, along with the object trees on them, the peers and the adapter that sees them. The
 * constructor builds these in dependency order, and Run takes both names and loops until a signal.
 * RestartBlueZ tears down the org.bluez connection and everything exported on it. ComeBack, fired
 * later by restartTimer_, reopens that connection and rebuilds the agent manager, then the adapter
 * after a further delay. restarting_ blocks overlapping restarts and adapter additions in between.
 */
#include "Simulator.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Amplifier.h"
#include "ControlInterface.h"

namespace QeltSim {

namespace {

constexpr const char* kBlueZName = "org.bluez";
constexpr const char* kControlName = "org.qeltble.Simulator";
// BlueZ exports its adapter once it has set the controller up, a moment
// after it took its name.
constexpr uint64_t kAdapterSetUpUsec = 50'000;

}  // namespace

BusPtr Simulator::OpenBus(sd_event* event) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
        throw std::runtime_error(std::string("could not connect to the system bus: ") +
                                 std::strerror(-r));
    }
    BusPtr bus(raw);
    r = sd_bus_attach_event(bus.get(), event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        throw std::runtime_error("could not attach the bus to the event loop");
    }
    return bus;
}

// SimContext holds references to tree_, clients_ and counters_, so it is built after them. The
// agent manager and the amplifiers take the context, and the adapter needs agents_ and the peers,
// so they come later. The control interface is built last.
Simulator::Simulator(const Options& options) {
    sd_event* event = nullptr;
    if (sd_event_new(&event) < 0) {
        throw std::runtime_error("could not create the event loop");
    }
    event_.reset(event);
    bus_ = OpenBus(event_.get());
    controlBus_ = OpenBus(event_.get());
    controlTree_ = std::make_unique<ObjectTree>(controlBus_.get(), counters_, faults_);
    tree_ = std::make_unique<ObjectTree>(bus_.get(), counters_, faults_);
    clients_ = std::make_unique<ClientWatch>(bus_.get());
    context_ = std::make_unique<SimContext>(
        SimContext{event_.get(), *tree_, *clients_, counters_, options.timings});
    context_->powerCycle = [this](Peer& peer, uint64_t pauseUsec) { PowerCycle(peer, pauseUsec); };
    StartAgentManager();
    for (const auto& config : options.peers) {
        world_.push_back(MakePeer(config));
    }
    if (options.adapter != AdapterMode::None) {
        AddAdapter(options.adapter == AdapterMode::On);
    }
    control_ = std::make_unique<ControlInterface>(*this);
}

// Timers go first, before the peers and members their callbacks capture. The adapter goes before
// the peers it watches, and the agent manager goes last.
Simulator::~Simulator() {
    restartTimer_.reset();
    powerTimers_.clear();
    control_.reset();
    adapter_.reset();
    world_.clear();
    agents_.reset();
}

int Simulator::Run() {
    // sd_event_add_signal reads signals through a signalfd, which only receives them while they
    // are blocked for the process.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    sd_event_source* source = nullptr;
    if (sd_event_add_signal(event_.get(), &source, SIGTERM, OnSignal, this) >= 0) {
        sigterm_.reset(source);
    }
    if (sd_event_add_signal(event_.get(), &source, SIGINT, OnSignal, this) >= 0) {
        sigint_.reset(source);
    }
    // The control name last: once it is owned, everything is in place.
    for (const auto& [bus, name] :
         {std::pair{bus_.get(), kBlueZName}, std::pair{controlBus_.get(), kControlName}}) {
        // Flags 0 request the name without queueing. A failure on either name ends Run with status
        // 1 before the loop starts.
        const int r = sd_bus_request_name(bus, name, 0);
        if (r < 0) {
            std::fprintf(stderr, "qeltble-sim: could not own %s: %s\n", name, std::strerror(-r));
            return 1;
        }
    }
    const int r = sd_event_loop(event_.get());
    return r < 0 ? 1 : 0;
}

int Simulator::OnSignal(sd_event_source* source, const struct signalfd_siginfo* /*info*/,
                        void* /*userdata*/) {
    sd_event_exit(sd_event_source_get_event(source), 0);
    return 0;
}

// Linear search: the first peer with that key wins, and nullptr is returned when there is none.
Peer* Simulator::FindPeer(const std::string& key) {
    for (const auto& peer : world_) {
        if (peer->Key() == key) {
            return peer.get();
        }
    }
    return nullptr;
}

std::shared_ptr<Peer> Simulator::MakePeer(const PeerConfig& config) {
    if (config.kind == PeerKind::Amplifier) {
        return std::make_shared<Amplifier>(config, *context_);
    }
    return std::make_shared<Peer>(config);
}

std::shared_ptr<Peer> Simulator::AddPeer(const PeerConfig& config) {
    auto peer = MakePeer(config);
    world_.push_back(peer);
    // With no adapter nothing is told; an adapter created later receives world_ as a whole.
    if (adapter_) {
        adapter_->PeerAdded(peer);
    }
    return peer;
}

bool Simulator::RemovePeer(const std::string& key) {
    const auto it = std::find_if(world_.begin(), world_.end(),
                                 [&key](const auto& peer) { return peer->Key() == key; });
    if (it == world_.end()) {
        return false;
    }
    // Gone from the air: it stops advertising and any link drops. Its
    // device object follows BlueZ's rules like that of any absent device.
    std::shared_ptr<Peer> peer = *it;
    // The local shared_ptr keeps the peer alive through SetPeerPower after it has left world_.
    world_.erase(it);
    SetPeerPower(*peer, false);
    return true;
}

void Simulator::SetPeerPower(Peer& peer, bool on) {
    // Setting the same state again does nothing, so the adapter hears only real changes and Booted
    // runs once per switch-on.
    if (peer.PoweredOn() == on) {
        return;
    }
    peer.SetPoweredOn(on);
    if (on) {
        peer.Booted();
    }
    if (adapter_) {
        adapter_->PeerPowerChanged(peer);
    }
}

void Simulator::PowerCycle(Peer& peer, uint64_t pauseUsec) {
    SetPeerPower(peer, false);
    // One timer per peer, keyed in powerTimers_ by address and reused, so a second cycle of the
    // same peer restarts that timer.
    auto& timer = powerTimers_[&peer];
    if (!timer) {
        timer = std::make_unique<Timer>(event_.get());
    }
    // Keep the peer alive until it is switched on again.
    std::shared_ptr<Peer> keep;
    // Only a peer still in world_ is held. A peer already removed leaves keep empty and stays off
    // when the timer fires.
    for (const auto& candidate : world_) {
        if (candidate.get() == &peer) {
            keep = candidate;
        }
    }
    timer->Start(pauseUsec, [this, keep] {
        if (keep) {
            SetPeerPower(*keep, true);
        }
    });
}

std::string Simulator::DevicePathOf(const Peer& peer) const {
    return Device::PathFor(Adapter::kPath, peer.Config().address);
}

std::vector<std::pair<std::string, std::string>> Simulator::AmplifierPaths() const {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& peer : world_) {
        if (peer->Config().kind == PeerKind::Amplifier) {
            result.emplace_back(peer->Key(), DevicePathOf(*peer));
        }
    }
    return result;
}

void Simulator::StartAgentManager() {
    agents_ = std::make_unique<AgentManager>(*context_);
    // The adapter is pairable while a default agent is set.
    agents_->OnDefaultChanged([this](bool present) {
        if (adapter_) {
            adapter_->DefaultAgentChanged(present);
        }
    });
}

bool Simulator::AddAdapter(bool powered) {
    // No adapter may be added during a restart, because ComeBack builds it itself. agents_ is also
    // null until ComeBack recreates it, and the HasAgent call below relies on that.
    if (adapter_ || restarting_) {
        return false;
    }
    adapter_ = std::make_unique<Adapter>(*context_, powered, world_);
    // An adapter that appears while an agent is registered is pairable.
    if (agents_->HasAgent()) {
        adapter_->DefaultAgentChanged(true);
    }
    return true;
}

bool Simulator::RemoveAdapter() {
    if (!adapter_) {
        return false;
    }
    adapter_.reset();
    return true;
}

bool Simulator::RestartBlueZ(uint64_t pauseUsec) {
    if (restarting_) {
        return false;
    }
    restarting_ = true;
    adapterBeforeRestart_ = adapter_ != nullptr;
    // Presence and power are recorded so ComeBack can rebuild the adapter as it was. StoreDevices
    // runs while the adapter still exists.
    poweredBeforeRestart_ = adapter_ && adapter_->Powered();
    if (adapter_) {
        adapter_->StoreDevices();
    }
    // The daemon's connection closes first, so that nothing of what follows
    // is heard: the bus daemon alone tells clients that the name has gone
    // and fails the calls still waiting for an answer.
    sd_bus_detach_event(bus_.get());
    sd_bus_close(bus_.get());
    adapter_.reset();
    agents_.reset();
    clients_->Detach();
    tree_->Detach();
    // tree_ and clients_ outlive the connection in a detached state; ComeBack attaches them to the
    // new one.
    bus_.reset();
    if (!restartTimer_) {
        restartTimer_ = std::make_unique<Timer>(event_.get());
    }
    restartTimer_->Start(pauseUsec, [this] { ComeBack(); });
    return true;
}

void Simulator::ComeBack() {
    try {
        bus_ = OpenBus(event_.get());
        tree_->Attach(bus_.get());
        clients_->Attach(bus_.get());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qeltble-sim: BlueZ could not come back: %s\n", error.what());
        return;
    }
    const int r = sd_bus_request_name(bus_.get(), kBlueZName, 0);
    // A name that cannot be owned is only reported, and the restart carries on.
    if (r < 0) {
        std::fprintf(stderr, "qeltble-sim: could not own %s: %s\n", kBlueZName, std::strerror(-r));
    }
    StartAgentManager();
    // The adapter returns kAdapterSetUpUsec after the name, with the power it had before.
    // restarting_ clears only then, so AddAdapter cannot create a second one in between.
    restartTimer_->Start(kAdapterSetUpUsec, [this] {
        if (adapterBeforeRestart_) {
            adapter_ = std::make_unique<Adapter>(*context_, poweredBeforeRestart_, world_);
        }
        restarting_ = false;
    });
}

}  // namespace QeltSim
