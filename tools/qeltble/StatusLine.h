// A live status line. On a terminal it is one line rewritten in place, with
// lasting messages printed above it; elsewhere (a pipe, a file) every update
// is a line of its own, so that logs and scripts read it line by line.
#pragma once

#include <cstdio>
#include <string>

namespace QeltTool {

bool IsTerminal(std::FILE* stream);

class StatusLine {
public:
    explicit StatusLine(std::FILE* out = stdout);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine();

    // Replaces the status line with `text`.
    void Update(const std::string& text);
    // A message that stays: printed above the status line on a terminal.
    void Message(const std::string& text);
    // Leaves the status line as it is and moves below it.
    void Finish();

    bool OnTerminal() const { return terminal_; }

private:
    std::FILE* out_;
    bool terminal_;
    std::string current_;
};

}  // namespace QeltTool
