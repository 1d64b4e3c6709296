// The ATT bearer of one link, as BlueZ's client uses it: requests (reads,
// write requests, prepare/execute writes, CCCD writes) are sent one at a
// time, each waiting for its response, and every round trip takes a
// connection interval. A request that needs several round trips (a long read
// or long write) keeps the bearer for all of them. With EATT a link has
// several bearers and requests run side by side, one per bearer. When the
// link drops, every request sent or queued fails.
//
// Write commands and notifications do not wait for responses and never go
// through this queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "LinkParameters.h"
#include "SdBus.h"
#include "Timer.h"

namespace QeltSim {

class AttBearer {
public:
    // Runs when the request reaches the peripheral; returns the number of
    // round trips (at least 1) the whole procedure takes from then on.
    using Start = std::function<uint64_t()>;
    // Runs when the last response arrived (true) or the link dropped first
    // (false; `Start` may not have run).
    using Done = std::function<void(bool completed)>;

    explicit AttBearer(sd_event* event) : event_(event) {}
    AttBearer(const AttBearer&) = delete;
    AttBearer& operator=(const AttBearer&) = delete;

    // A new link: its connection interval and number of bearers.
    void Configure(const LinkParameters& link);
    // Queues a request behind those already waiting.
    void Submit(Start start, Done done);
    // The link dropped: every request, running or queued, fails in the
    // order it was submitted.
    void Fail();

private:
    struct Request {
        Start start;
        Done done;
        uint64_t sequence = 0;
    };
    // One bearer: the request it carries, and the timer of its last
    // response (kept for the bearer's life, never freed in its own expiry).
    struct Channel {
        std::optional<Request> request;
        std::unique_ptr<Timer> timer;
    };

    // Starts queued requests while a bearer is free.
    void Pump();
    void Finish(size_t channel);

    sd_event* event_;
    uint64_t intervalUsec_ = 30'000;
    size_t inUse_ = 1;  // bearers of the current link
    bool up_ = false;
    uint64_t nextSequence_ = 0;
    std::deque<Request> queue_;
    std::vector<Channel> channels_;
    bool pumping_ = false;
};

}  // namespace QeltSim
