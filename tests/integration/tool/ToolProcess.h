// The qeltble command run by a test: standard output and error collected
// through pipes, output awaited with a limit, signals sent to it, and its exit
// status. The process is ended by its PID when the object goes, also when the
// test fails.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace QeltToolTest {

struct ToolResult {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// The path of the qeltble binary of this build.
const char* ToolPath();

class ToolProcess {
public:
    // Runs `prefix` (a program such as env that runs the next word) followed
    // by the qeltble binary and `arguments`.
    explicit ToolProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& prefix = {});
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;
    ~ToolProcess();

    // Reads until a line of standard output matches `pattern`; false when
    // the limit passes or the output ends first.
    bool WaitForLine(const std::regex& pattern, std::chrono::milliseconds limit);
    void Signal(int signalNumber);
    // Reads until the process has ended by itself, at most `limit` (then it
    // is killed).
    ToolResult Finish(std::chrono::milliseconds limit);

    const std::string& Out() const { return out_; }

private:
    // Reads what is there, waiting at most `waitMs`; false once both pipes
    // are closed.
    bool Read(int waitMs);

    QeltTest::ChildProcess process_;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
};

// Runs qeltble to its end; a test failure when it takes longer than `limit`.
ToolResult RunTool(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& prefix = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace QeltToolTest
