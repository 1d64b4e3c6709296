// The exact sample count behind a stream's counter column. The amplifier
// numbers its notifications; frame f of notification n is sample
// (n - 1) * F + f + 1. The column hands that number to the application as a
// float, which past 2^24 (a few hours of recording with several frames per
// notification) can no longer tell two neighbouring samples apart; gaps are
// therefore decided on the exact count, held here in double precision, which
// is exact for every counter a sample slot can carry.
//
// The count must move forward one frame at a time. A notification that
// continues it after 1 to `limit` missing frames reveals a gap worth filling;
// any other step is not filled and simply starts counting from the new
// value: a repeated counter, a jump beyond the limit, and a counter that went
// backwards, whether the amplifier restarted or its counter wrapped at the
// end of its range (how many frames a wrap lost cannot be known without
// knowing that range). So one odd notification never stops gap filling for
// those that follow.
#pragma once

#include <cstdint>

namespace Qelt::BLE {

class FrameCounter {
public:
    // The count of frame `frame` of a notification of `frames` frames whose
    // counter channel holds `value` there. Not a number when `value` is not
    // a finite number.
    static double OfFrame(float value, uint32_t frame, uint32_t frames);

    // Before the first notification of an open nothing was counted: the
    // count stands at 0, so a first frame numbered c fills c - 1 frames.
    void Reset() { last_ = 0.0; }
    // The frames missing between the last frame counted and a frame counted
    // `first`: their number when it is 1 to `limit`, otherwise 0.
    uint32_t Missing(double first, uint32_t limit) const;
    // The count of the last frame counted.
    double Last() const { return last_; }
    // A notification was delivered whole; its last frame is counted `last`.
    void Advance(double last) { last_ = last; }

private:
    double last_ = 0.0;
};

}  // namespace Qelt::BLE
