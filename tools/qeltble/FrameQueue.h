// Hands frames and connection events from the library's threads to the main
// thread, in the order they happened. The library calls back on its bus
// thread (frames, the loss of the link) and its reconnect thread (the link
// restored); those callbacks only append here, under a mutex held briefly,
// and the main thread takes everything collected so far to write it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QeltTool {

struct ConnectionEvent {
    bool connected = false;
    // Frames queued before the event since the queue was made.
    uint64_t position = 0;
    std::chrono::steady_clock::time_point when;
};

struct QueuedBatch {
    uint64_t firstPosition = 0;  // position of the first frame in `values`
    std::vector<float> values;   // whole frames of the expected width
    std::vector<ConnectionEvent> events;
    uint64_t rejectedFrames = 0;  // frames of another width, since the last batch
};

class FrameQueue {
public:
    // Frames of `width` values are accepted; others are counted and dropped.
    void Expect(uint32_t width);

    void PushFrames(const float* values, uint32_t frames, uint32_t width);
    void PushEvent(bool connected);

    QueuedBatch Take();

private:
    std::mutex mutex_;
    uint32_t width_ = 0;
    uint64_t position_ = 0;
    QueuedBatch pending_;
};

}  // namespace QeltTool
