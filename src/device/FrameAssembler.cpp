/*
 * Configure and Relayout both go through Plan, which derives where payload slots land, which
 * channels hold their last sample and which columns are counters, and zeroes the buffers. Each
 * Process then converts one notification, places it in the current frames, fills held channels,
 * turns counters into per-frame counts, delivers synthesised gap frames and then the new frames,
 * and keeps the new frames for the next gap. Deliver either calls the per-frame callback or adds
 * the frame to a batch, which DeliverBatch hands over when it is full or when the frame width
 * changes. Free sets the ring size to 0, so Process returns at once until the next Configure.
 */
#include "device/FrameAssembler.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "base/ApiException.h"

namespace Qelt::BLE {

namespace {

constexpr int32_t kPayloadLayoutCode = QELTBLE_ERROR_PAYLOAD_LAYOUT;
constexpr int32_t kInvalidArgumentCode = QELTBLE_ERROR_INVALID_ARGUMENT;
// The largest gap filled when the amplifier reports no sampling rate.
constexpr uint32_t kDefaultGapLimit = 1000;

// Samples of each channel in one notification: 0 for every channel record,
// then the sample index + 1 of the channel's last layout entry.
std::map<uint16_t, uint16_t> SamplesPerNotification(const ChannelMap& channels,
                                                    const PayloadLayout& layout) {
    std::map<uint16_t, uint16_t> samples;
    for (const auto& entry : channels) {
        samples[entry.first] = 0;
    }
    for (const QELTBLE_PAYLOADCHANNEL_CONFIGURATION& slot : layout) {
        // Later entries overwrite earlier ones, so the value comes from the channel's last entry
        // in layout order, not from its largest index. Example: channel 1 at indices 0 to 3 and
        // channel 2 at index 0 give {1: 4, 2: 1}, so F is 4.
        samples[slot.channelId] = static_cast<uint16_t>(slot.sampleIndex + 1);
    }
    return samples;
}

// Wraps every call into the application so that an exception it throws ends that one call and
// nothing more.
template <typename Callback, typename... Args>
void CallApplication(Callback callback, Args... args) {
    try {
        callback(args...);
    } catch (...) {
        // The application's failure must not reach the bus worker.
    }
}

}  // namespace

FrameAssembler::FrameAssembler(HandleSource handleSource)
    : handleSource_(std::move(handleSource)) {}

void FrameAssembler::Configure(IProtocolHandler& handler,
                               const QELTBLE_AMPLIFIER_CONFIGURATION& amplifier,
                               const ChannelMap& channels, const FilterMap& filters,
                               const PayloadLayout& layout) {
    handler_ = &handler;
    usesNus_ = handler.UsesNusForConfig();
    filters_ = filters;
    const uint16_t frames = FramesNeeded(channels, layout);
    // The ring holds at least kMinimumRingSize frames, so a later Relayout that needs more frames
    // per notification can still reuse it. A layout of 3 frames still gets a 64-frame ring.
    Plan(amplifier, channels, layout, std::max<uint32_t>(frames, kMinimumRingSize));
}

bool FrameAssembler::Relayout(const QELTBLE_AMPLIFIER_CONFIGURATION& amplifier,
                              const ChannelMap& channels, const PayloadLayout& layout) {
    // Relayout never grows the ring, so a layout needing more frames than Configure allotted is
    // refused. ringSize_ is 0 before Configure and after Free.
    if (ringSize_ == 0 || handler_ == nullptr || FramesNeeded(channels, layout) > ringSize_) {
        return false;
    }
    Plan(amplifier, channels, layout, ringSize_);
    return true;
}

uint16_t FrameAssembler::FramesNeeded(const ChannelMap& channels, const PayloadLayout& layout) {
    uint16_t frames = 0;
    for (const auto& entry : SamplesPerNotification(channels, layout)) {
        frames = std::max(frames, entry.second);
    }
    return frames;
}

void FrameAssembler::Plan(const QELTBLE_AMPLIFIER_CONFIGURATION& amplifier,
                          const ChannelMap& channels, const PayloadLayout& layout,
                          uint32_t ringSize) {
    amplifier_ = amplifier;
    channels_ = channels;
    layout_ = layout;

    const std::map<uint16_t, uint16_t> samples = SamplesPerNotification(channels, layout);
    framesPerNotification_ = 0;
    for (const auto& entry : samples) {
        framesPerNotification_ = std::max(framesPerNotification_, entry.second);
    }
    const uint32_t frames = framesPerNotification_;
    ringSize_ = ringSize;
    // Example: channelConfigCount 8 gives W = 10, with battery at column 8 and validity at column
    // 9.
    frameWidth_ = static_cast<uint32_t>(amplifier.channelConfigCount) + 2;
    const uint32_t channelColumns = frameWidth_ - 2;

    slotTargets_.clear();
    layoutInRange_ = true;
    for (const QELTBLE_PAYLOADCHANNEL_CONFIGURATION& slot : layout) {
        // One entry naming channel 0, a channel past the configured columns, or a frame outside
        // the notification marks the whole layout out of range. No targets are kept, and each
        // Process then throws after conversion.
        if (slot.channelId == 0 || slot.channelId > channelColumns || slot.sampleIndex >= frames) {
            layoutInRange_ = false;
            slotTargets_.clear();
            break;
        }
        // Example: with W = 10, channel 3 at sample 2 lands at 2 * 10 + 2 = 22.
        slotTargets_.push_back(slot.sampleIndex * frameWidth_ + slot.channelId - 1u);
    }

    holds_.clear();
    counterColumns_.clear();
    counterColumn_ = -1;
    for (uint32_t id = 1; id <= channelColumns; ++id) {
        const auto sampled = samples.find(static_cast<uint16_t>(id));
        const uint32_t n = sampled != samples.end() ? sampled->second : 0;
        // A channel sampled n times with 0 < n < F repeats its sample from frame n - 1. Channels
        // sampled F times, or never, get no hold.
        if (n > 0 && n < frames) {
            holds_.push_back({id - 1, n - 1});
        }
        const auto record = channels.find(static_cast<uint16_t>(id));
        if (record != channels.end() && record->second.channelType == kCounterChannelType) {
            counterColumns_.push_back(id - 1);
            // Every counter channel is rewritten per frame, but only the last one found (the
            // highest id) decides gap filling.
            counterColumn_ = static_cast<int32_t>(id - 1);
        }
    }
    // Passed to FrameCounter::Missing as its limit; a sampling rate of 0 falls back to 1000.
    gapLimit_ = amplifier.samplingRate != 0 ? amplifier.samplingRate : kDefaultGapLimit;

    // Sized for the larger of the configured slot count and the layout, so both the conversion and
    // the scatter loop stay inside it.
    const size_t slots = std::max<size_t>(amplifier.payloadConfigCount, layout.size());
    payloadFloats_.assign(slots, 0.0f);
    current_.assign(static_cast<size_t>(ringSize_) * frameWidth_, 0.0f);
    previous_.assign(static_cast<size_t>(ringSize_) * frameWidth_, 0.0f);
    counter_.Reset();
    scratch_.assign(frameWidth_, 0.0f);
    // Reserved for the new frame width, so growing the batch later in AddSampleToBatch stays
    // within capacity.
    if (batchedCallback_ != nullptr) {
        batch_.reserve(static_cast<size_t>(kMaxFramesPerCallback) * frameWidth_);
    }
}

void FrameAssembler::Free() {
    // Swapping with empty vectors releases the memory, which clear() would keep.
    std::vector<float>().swap(payloadFloats_);
    std::vector<float>().swap(current_);
    std::vector<float>().swap(previous_);
    std::vector<float>().swap(scratch_);
    // Process and Relayout treat a ring size of 0 as freed; the plan and the callbacks stay as
    // they are.
    ringSize_ = 0;
}

void FrameAssembler::SetFrameCallback(QELTBLE_DATA_AVAILABLE_CALLBACK callback) {
    // Setting a frame callback removes the batched one, so Deliver stops filling the batch.
    frameCallback_ = callback;
    batchedCallback_ = nullptr;
}

void FrameAssembler::SetBatchedCallback(QELTBLE_DATA_AVAILABLE_BATCHED_CALLBACK callback) {
    batchedCallback_ = callback;
    frameCallback_ = nullptr;
    batchCount_ = 0;
    if (callback == nullptr) {
        batch_.clear();
        return;
    }
    // Room for the largest batch, so that a later change of the frames per
    // callback allocates nothing while streaming.
    batch_.reserve(static_cast<size_t>(kMaxFramesPerCallback) * frameWidth_);
    // Sized for the current frames per callback; AddSampleToBatch grows it within the reserve if
    // that number is raised later.
    batch_.resize(static_cast<size_t>(FramesPerCallback()) * frameWidth_);
}

void FrameAssembler::SetFramesPerCallback(uint32_t frames) {
    // Checked before the store, so an invalid value leaves the old one in place; the atomic lets
    // this run without the owner's lock.
    if (frames < 1 || frames > kMaxFramesPerCallback) {
        throw ApiException(kFramesPerCallbackMessage, kInvalidArgumentCode);
    }
    framesPerCallback_.store(frames);
}

void FrameAssembler::Process(const std::string& payload, uint8_t battery) {
    // Not configured or already freed: the notification is ignored without an error.
    if (ringSize_ == 0 || handler_ == nullptr) {
        return;
    }
    const uint32_t frames = framesPerNotification_;
    const uint32_t width = frameWidth_;

    Convert(payload);
    // The range check comes after conversion, so the handler still sees every payload, even one
    // whose layout cannot be placed.
    if (!layoutInRange_) {
        throw ApiException(kPayloadIndexOutOfRangeMessage, kPayloadLayoutCode);
    }
    for (size_t slot = 0; slot < slotTargets_.size(); ++slot) {
        // Slot i of the payload goes to slotTargets_[i]; payload slots beyond the layout are not
        // placed.
        current_[slotTargets_[slot]] = payloadFloats_[slot];
    }
    // A channel sampled fewer times than there are frames repeats its last
    // sample.
    for (const Hold& hold : holds_) {
        // Example: F = 4 and a channel sampled twice: its frame 1 value is copied into frames 2
        // and 3.
        const float last = CurrentFrame(hold.lastFrame)[hold.column];
        for (uint32_t frame = hold.lastFrame + 1; frame < frames; ++frame) {
            CurrentFrame(frame)[hold.column] = last;
        }
    }
    // The exact counts of the first and the last frame, before the column
    // is rewritten in single precision.
    double first = 0.0;
    double last = 0.0;
    // The counts are taken from the notification's raw counter, before the loop below rewrites it
    // as per-frame counts in float.
    if (counterColumn_ >= 0 && frames > 0) {
        const auto column = static_cast<uint32_t>(counterColumn_);
        first = FrameCounter::OfFrame(CurrentFrame(0)[column], 0, frames);
        last = FrameCounter::OfFrame(CurrentFrame(frames - 1)[column], frames - 1, frames);
    }
    // The notification's counter becomes a per-frame sample counter.
    const auto framesF = static_cast<float>(frames);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        float* values = CurrentFrame(frame);
        for (const uint32_t column : counterColumns_) {
            // Example: F = 4 and notification counter 5 give frames counted 17, 18, 19 and 20,
            // from (5 - 1) * 4 + frame + 1.
            values[column] = (values[column] - 1.0f) * framesF + static_cast<float>(frame) + 1.0f;
        }
        values[width - 2] = static_cast<float>(battery);
        // Received frames are marked valid with 1; FillGap marks its frames with 0.
        values[width - 1] = 1.0f;
    }
    // Gap frames go out before this notification's frames, so delivered counts stay in order.
    FillGap(first);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        // Each frame goes out through scratch_, the same buffer that gap frames use.
        std::memcpy(scratch_.data(), CurrentFrame(frame), width * sizeof(float));
        Deliver(scratch_.data());
    }
    // Only the F frames of this notification are kept, and FillGap repeats the last of them. These
    // steps run only if nothing above threw, so a dropped notification leaves previous_ and
    // counter_ at the last complete one.
    std::memcpy(previous_.data(), current_.data(),
                static_cast<size_t>(frames) * width * sizeof(float));
    counter_.Advance(last);
}

void FrameAssembler::Convert(const std::string& payload) {
    const uint16_t count = amplifier_.payloadConfigCount;
    if (usesNus_) {
        // Handlers that take their configuration over NUS convert from the amplifier and the
        // layout alone; the others also receive the channel and filter records.
        handler_->ConvertPayload(payload, payloadFloats_.data(), count, &amplifier_, &layout_);
    } else {
        handler_->ConvertPayload(payload, payloadFloats_.data(), count, &amplifier_, &channels_,
                                 &filters_, &layout_);
    }
}

void FrameAssembler::FillGap(double first) {
    const uint32_t frames = framesPerNotification_;
    if (counterColumn_ < 0 || frames == 0) {
        return;
    }
    const auto column = static_cast<uint32_t>(counterColumn_);
    // Each missing frame repeats the previous notification's last frame, with only the counter and
    // the validity changed.
    const uint32_t missing = counter_.Missing(first, gapLimit_);
    const float* last = PreviousFrame(frames - 1);
    for (uint32_t m = 0; m < missing; ++m) {
        std::memcpy(scratch_.data(), last, frameWidth_ * sizeof(float));
        // The float nearest the exact count; below 2^24 that is the last
        // frame's value counted on.
        scratch_[column] = static_cast<float>(counter_.Last() + m + 1.0);
        scratch_[frameWidth_ - 1] = 0.0f;
        Deliver(scratch_.data());
    }
}

void FrameAssembler::Deliver(const float* frame) {
    if (frameCallback_ != nullptr) {
        // The handle lookup sits outside CallApplication, so if it throws, that exception leaves
        // Process.
        const QELTBLE_HANDLE handle = handleSource_();
        CallApplication(frameCallback_, handle, frame, frameWidth_);
    } else if (batchedCallback_ != nullptr) {
        // With neither callback set, the frame is dropped.
        AddSampleToBatch(frame, frameWidth_);
    }
}

void FrameAssembler::AddSampleToBatch(const float* frame, uint32_t width) {
    // Frames of another width (from before a change of the layout) cannot
    // share a batch with these: they go out on their own first.
    if (batchCount_ > 0 && width != batchWidth_) {
        DeliverBatch();
    }
    batchWidth_ = width;
    const size_t offset = static_cast<size_t>(batchCount_) * width;
    // The batch grows only when frames per callback was raised after it was sized, or when the
    // frame width grew.
    if (batch_.size() < offset + width) {
        batch_.resize(offset + width, 0.0f);
    }
    std::memcpy(batch_.data() + offset, frame, width * sizeof(float));
    ++batchCount_;
    // Because the test is >=, lowering frames per callback below the number already collected
    // flushes the batch at the next frame.
    if (batchCount_ >= FramesPerCallback()) {
        DeliverBatch();
    }
}

void FrameAssembler::DeliverBatch() {
    const uint32_t count = batchCount_;
    batchCount_ = 0;
    // If the batched callback was removed in the meantime, the collected frames are discarded.
    if (batchedCallback_ != nullptr) {
        const QELTBLE_HANDLE handle = handleSource_();
        CallApplication(batchedCallback_, handle, static_cast<const float*>(batch_.data()), count,
                        batchWidth_);
    }
}

}  // namespace Qelt::BLE
