// Progress of a firmware upload. On a terminal a bar with the percentage, the
// rate and the time left, redrawn in place; elsewhere a plain line at every
// tenth of the image and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace QeltTool {

// "[#########-----------]  45%  12.3 KiB/s  0:12 left" for `done` of `total`
// bytes after `elapsed`; the rate and the time left read "--" while nothing
// has been sent yet.
std::string ProgressBarText(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed);

// "upload: 45% (12300 of 27300 bytes)".
std::string ProgressLineText(uint64_t done, uint64_t total);

class UploadProgress {
public:
    explicit UploadProgress(uint64_t total, std::FILE* out = stdout);
    void Update(uint64_t done);
    // Ends the bar's line on a terminal.
    void Finish();

private:
    std::FILE* out_;
    bool terminal_;
    uint64_t total_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastDrawn_{};
    uint64_t lastTenth_ = 0;
    bool drawn_ = false;
};

}  // namespace QeltTool
