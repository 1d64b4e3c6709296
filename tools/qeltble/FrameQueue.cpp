// The queue between the library's callbacks and the main thread.
#include "FrameQueue.h"

namespace QeltTool {

void FrameQueue::Expect(uint32_t width) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
}

void FrameQueue::PushFrames(const float* values, uint32_t frames, uint32_t width) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames of another width, or any frames that arrive before Expect has set a width, are only
    // counted, and position_ does not advance for them.
    if (width != width_ || width == 0) {
        pending_.rejectedFrames += frames;
        return;
    }
    pending_.values.insert(pending_.values.end(), values, values + std::size_t{frames} * width);
    position_ += frames;
}

void FrameQueue::PushEvent(bool connected) {
    // The time is taken before the lock, so waiting for the mutex does not delay the timestamp.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.events.push_back(ConnectionEvent{connected, position_, now});
}

QueuedBatch FrameQueue::Take() {
    QueuedBatch taken;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t queuedFrames = width_ == 0 ? 0 : pending_.values.size() / width_;
    // position_ counts every frame accepted so far, so subtracting the frames still queued gives
    // the first one's position: 1000 accepted with 40 pending gives 960.
    taken.firstPosition = position_ - queuedFrames;
    taken.values.swap(pending_.values);
    taken.events.swap(pending_.events);
    taken.rejectedFrames = pending_.rejectedFrames;
    pending_.rejectedFrames = 0;
    return taken;
}

}  // namespace QeltTool
