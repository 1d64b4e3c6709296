// Terminal: carriage return and "erase to end of line" redraw the line.
// Elsewhere: plain lines, flushed at once.
#include "StatusLine.h"

#include <unistd.h>

namespace QeltTool {

namespace {

constexpr const char* kEraseLine = "\r\033[K";

}  // namespace

bool IsTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

StatusLine::StatusLine(std::FILE* out) : out_(out), terminal_(IsTerminal(out)) {}

StatusLine::~StatusLine() {
    Finish();
}

void StatusLine::Update(const std::string& text) {
    current_ = text;
    if (terminal_) {
        std::fprintf(out_, "%s%s", kEraseLine, text.c_str());
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

void StatusLine::Message(const std::string& text) {
    if (terminal_) {
        std::fprintf(out_, "%s%s\n%s", kEraseLine, text.c_str(), current_.c_str());
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

void StatusLine::Finish() {
    if (terminal_ && !current_.empty()) {
        std::fprintf(out_, "\n");
        std::fflush(out_);
    }
    current_.clear();
}

}  // namespace QeltTool
