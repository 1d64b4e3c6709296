// Drawing of the upload progress.
#include "UploadProgress.h"

#include <algorithm>

#include "StatusLine.h"

namespace QeltTool {

namespace {

// Width of the bar between its brackets; each character stands for a little over 4%, so the bar
// fills in steps rather than per percent.
constexpr int kBarWidth = 24;
// On a terminal the bar is redrawn at most this often, except for the first draw and the one at
// completion.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Clamps `done` to `total` so an overshoot reads 100, and treats an empty total as finished
// instead of dividing by zero; the result is truncated, e.g. 12300 of 27300 gives 1230000 / 27300
// = 45.
unsigned Percent(uint64_t done, uint64_t total) {
    return total == 0 ? 100 : static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total);
}

// Switches to binary units at each 1024 threshold, e.g. 12595 B/s is 12595 / 1024 = 12.299, shown
// as "12.3 KiB/s".
std::string Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    } else if (bytesPerSecond >= 1024.0) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    }
    return text;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second, e.g. 71.6 becomes 72 and reads "1:12"; from an hour on, 3725
    // reads "1:02:05".
    const auto whole = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60),
                      static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

}  // namespace

std::string ProgressBarText(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed) {
    const unsigned percent = Percent(done, total);
    // Whole characters only, e.g. 45% gives 45 * 24 / 100 = 10 '#' and 14 '-'; since `percent`
    // never exceeds 100, `filled` never exceeds the width.
    const int filled = static_cast<int>(percent * kBarWidth / 100);
    std::string text;
    text.reserve(80);
    text.push_back('[');
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    text.push_back(']');
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, " %3u%%", percent);
    text += numbers;
    const double seconds = elapsed.count();
    // With nothing sent or no time elapsed the rate would be zero or undefined, so placeholders
    // keep the line the same shape.
    if (done == 0 || seconds <= 0.0) {
        return text + "  -- B/s  --:-- left";
    }
    const double rate = static_cast<double>(done) / seconds;
    // Once `done` reaches `total` the time left is zero, which also avoids an unsigned wrap.
    const double left = static_cast<double>(total > done ? total - done : 0) / rate;
    return text + "  " + Rate(rate) + "  " + Duration(left) + " left";
}

std::string ProgressLineText(uint64_t done, uint64_t total) {
    char text[96];
    std::snprintf(text, sizeof text, "upload: %u%% (%llu of %llu bytes)", Percent(done, total),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    return text;
}

UploadProgress::UploadProgress(uint64_t total, std::FILE* out)
    : out_(out),
      terminal_(IsTerminal(out)),
      total_(total),
      started_(std::chrono::steady_clock::now()) {}

void UploadProgress::Update(uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
        // Throttles redraws, but the first draw and any update that reaches the total always go
        // through.
        if (done < total_ && drawn_ && now - lastDrawn_ < kRedrawInterval) {
            return;
        }
        // The carriage return goes back to the line start and the escape clears what is left of
        // the line, so a shorter text leaves no trailing characters.
        std::fprintf(out_, "\r\033[K%s", ProgressBarText(done, total_, now - started_).c_str());
        drawn_ = true;
        lastDrawn_ = now;
    } else {
        // Buckets the progress into tenths 0 to 10; a line is printed only when the bucket passes
        // the last printed one, so the start is never printed and a jump over several tenths
        // prints a single line.
        const uint64_t tenth = total_ == 0 ? 10 : std::min<uint64_t>(done, total_) * 10 / total_;
        if (tenth <= lastTenth_) {
            return;
        }
        lastTenth_ = tenth;
        std::fprintf(out_, "%s\n", ProgressLineText(done, total_).c_str());
    }
    // The bar has no newline, so a line-buffered stream would otherwise hold it back.
    std::fflush(out_);
}

void UploadProgress::Finish() {
    // Only ends the line when a bar is on screen; clearing `drawn_` makes a second call print
    // nothing.
    if (terminal_ && drawn_) {
        std::fprintf(out_, "\n");
        std::fflush(out_);
        drawn_ = false;
    }
}

}  // namespace QeltTool
