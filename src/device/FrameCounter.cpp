#include "device/FrameCounter.h"

#include <cmath>

namespace Qelt::BLE {

double FrameCounter::OfFrame(float value, uint32_t frame, uint32_t frames) {
    if (!std::isfinite(value)) {
        return std::nan("");
    }
    // A float holds 24 significant bits and a notification at most 65536
    // frames: for a whole-numbered counter nothing here is rounded.
    return (static_cast<double>(value) - 1.0) * frames + frame + 1.0;
}

uint32_t FrameCounter::Missing(double first, uint32_t limit) const {
    // Whole frames only, cut toward zero as the counter column's own
    // difference would be; anything not a number fills nothing.
    const double missing = std::trunc(first - last_ - 1.0);
    if (!(missing >= 1.0 && missing <= static_cast<double>(limit))) {
        return 0;
    }
    return static_cast<uint32_t>(missing);
}

}  // namespace Qelt::BLE
