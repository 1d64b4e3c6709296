// Pipes, polling and exit status of a qeltble child process.
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#ifndef QELTBLE_TOOL_PATH
#error "QELTBLE_TOOL_PATH must name the qeltble binary"
#endif

namespace QeltToolTest {

const char* ToolPath() {
    return QELTBLE_TOOL_PATH;
}

ToolProcess::ToolProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& prefix) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps every pipe end out of the executed program; dup2 in the child gives the
    // write ends to its stdout and stderr without the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        // The first pipe is released so a failed second one leaks nothing.
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    // The command is prefix, tool path, arguments: prefix {"env","X=1"} with {"-v"} runs env X=1
    // <tool> -v.
    std::vector<std::string> argv = prefix;
    argv.push_back(ToolPath());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_.Start(argv, out[1], err[1]);
    // The parent drops its write ends, so a read hits end-of-file once the child closes its own.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

ToolProcess::~ToolProcess() {
    // The child is killed and reaped before the read ends close.
    process_.Stop(SIGKILL);
    if (outFd_ >= 0) {
        close(outFd_);
    }
    if (errFd_ >= 0) {
        close(errFd_);
    }
}

bool ToolProcess::Read(int waitMs) {
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    // A time-out returns true without reading, so callers keep waiting.
    if (poll(fds, 2, waitMs) <= 0) {
        return true;
    }
    int* descriptors[2] = {&outFd_, &errFd_};
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A closed pipe has descriptor -1, which poll skips, leaving revents 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else {
            // End-of-file or a read error closes only that pipe and marks it -1.
            close(fds[i].fd);
            *descriptors[i] = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool ToolProcess::WaitForLine(const std::regex& pattern, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // scanned_ lies past the last newline examined, so each line is tested once; a line
        // without its newline waits for more output.
        for (std::size_t end; (end = out_.find('\n', scanned_)) != std::string::npos;) {
            const std::string line = out_.substr(scanned_, end - scanned_);
            scanned_ = end + 1;
            if (std::regex_search(line, pattern)) {
                return true;
            }
        }
        // Each Read waits at most 50 ms, so the limit is overrun by about that much.
        if (std::chrono::steady_clock::now() >= deadline || !Read(50)) {
            return false;
        }
    }
}

void ToolProcess::Signal(int signalNumber) {
    if (process_.Running()) {
        kill(process_.Pid(), signalNumber);
    }
}

ToolResult ToolProcess::Finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && Read(50)) {
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Wait gets at least 100 ms even when reading used up the limit: with 2000 ms and 1950 ms
    // spent, 100 ms, not 50.
    const int status = process_.Wait(std::max(left, std::chrono::milliseconds(100)));
    ToolResult result;
    result.out = out_;
    result.err = err_;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A signal maps like a shell: SIGKILL (9) gives 137; otherwise status stays -1.
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

ToolResult RunTool(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& prefix, std::chrono::milliseconds limit) {
    ToolProcess process(arguments, prefix);
    return process.Finish(limit);
}

}  // namespace QeltToolTest
