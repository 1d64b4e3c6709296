#include "AttBearer.h"

#include <algorithm>
#include <utility>

namespace QeltSim {

void AttBearer::Configure(const LinkParameters& link) {
    intervalUsec_ = link.connectionIntervalUsec;
    inUse_ = std::max<size_t>(1, link.eattChannels);
    while (channels_.size() < inUse_) {
        channels_.push_back(Channel{std::nullopt, std::make_unique<Timer>(event_)});
    }
    up_ = true;
}

void AttBearer::Submit(Start start, Done done) {
    if (!up_) {
        // No link to send on: the request fails as one that met the drop.
        done(false);
        return;
    }
    queue_.push_back(Request{std::move(start), std::move(done), nextSequence_++});
    Pump();
}

void AttBearer::Pump() {
    // A request's start may submit further requests; the outer loop takes
    // them in turn.
    if (pumping_) {
        return;
    }
    pumping_ = true;
    for (size_t i = 0; i < inUse_ && up_ && !queue_.empty(); ++i) {
        Channel& channel = channels_[i];
        if (channel.request) {
            continue;
        }
        channel.request = std::move(queue_.front());
        queue_.pop_front();
        const uint64_t sequence = channel.request->sequence;
        const uint64_t roundTrips = std::max<uint64_t>(1, channel.request->start());
        // The start may have dropped the link (Fail emptied the bearers).
        if (!channel.request || channel.request->sequence != sequence) {
            break;
        }
        channel.timer->Start(roundTrips * intervalUsec_, [this, i] { Finish(i); });
        // Look at every bearer again: an earlier one may have become free.
        i = static_cast<size_t>(-1);
    }
    pumping_ = false;
}

void AttBearer::Finish(size_t index) {
    Channel& channel = channels_[index];
    if (!channel.request) {
        return;
    }
    // Free before the callback, which may submit or fail.
    Done done = std::move(channel.request->done);
    channel.request.reset();
    done(true);
    Pump();
}

void AttBearer::Fail() {
    up_ = false;
    std::vector<Request> failed;
    for (auto& channel : channels_) {
        channel.timer->Cancel();
        if (channel.request) {
            failed.push_back(std::move(*channel.request));
            channel.request.reset();
        }
    }
    for (auto& queued : queue_) {
        failed.push_back(std::move(queued));
    }
    queue_.clear();
    std::sort(failed.begin(), failed.end(),
              [](const Request& a, const Request& b) { return a.sequence < b.sequence; });
    for (auto& request : failed) {
        request.done(false);
    }
}

}  // namespace QeltSim
