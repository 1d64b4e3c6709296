// The texts of the upload progress display.
#include <gtest/gtest.h>

#include "UploadProgress.h"

using namespace QeltTool;
using namespace std::chrono_literals;

namespace {

// Worked example: 500 of 1000 bytes after 2 s is 250 B/s, and the 500 bytes left take 2 s more,
// shown as 0:02; half of the 24 cells are filled. With nothing sent and no time gone, rate and
// time left show dashes.
TEST(ProgressTextTest, BarShowsPercentRateAndTimeLeft) {
    EXPECT_EQ(ProgressBarText(0, 1000, 0s), "[------------------------]   0%  -- B/s  --:-- left");
    EXPECT_EQ(ProgressBarText(500, 1000, 2s),
              "[############------------]  50%  250 B/s  0:02 left");
    EXPECT_EQ(ProgressBarText(1000, 1000, 4s),
              "[########################] 100%  250 B/s  0:00 left");
    // 3 MiB in 1 s is 3.0 MiB/s, and the remaining 297 MiB take 99 s, shown as 1:39; 1 of 300 is
    // one percent.
    EXPECT_EQ(ProgressBarText(3 * 1024 * 1024, 300 * 1024 * 1024, 1s),
              "[------------------------]   1%  3.0 MiB/s  1:39 left");
    EXPECT_EQ(ProgressBarText(20480, 40960, 10s),
              "[############------------]  50%  2.0 KiB/s  0:10 left");
}

TEST(ProgressTextTest, PlainLineCountsBytes) {
    // 156 of 400 bytes is 39 percent.
    EXPECT_EQ(ProgressLineText(156, 400), "upload: 39% (156 of 400 bytes)");
    EXPECT_EQ(ProgressLineText(400, 400), "upload: 100% (400 of 400 bytes)");
}

}  // namespace
