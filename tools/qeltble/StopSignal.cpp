// The stop request is an atomic flag set by the signal handler, which may run
// on any thread (library threads included); the handler also writes a byte to
// a pipe so that the main thread's wait ends at once.
#include "StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace QeltTool::StopSignal {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

std::atomic<int> g_requested{0};
std::atomic<bool> g_armed{false};
// A path to remove when a signal ends the process before Arm(); copied here
// so that the handler never reads memory the program has freed.
char g_removePath[4096];
std::atomic<bool> g_remove{false};
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};

void EndProcess(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void OnSignal(int signalNumber) {
    if (!g_armed.load()) {
        if (g_remove.load()) {
            unlink(g_removePath);
        }
        EndProcess(signalNumber);
        return;
    }
    if (g_requested.exchange(signalNumber) != 0) {
        // The second request: end the process as the signal would have.
        EndProcess(signalNumber);
        return;
    }
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_wakeWrite.load(), &byte, 1);
    errno = savedErrno;
}

void Install() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void RemoveOnInterrupt(const std::string& path) {
    if (path.size() >= sizeof g_removePath) {
        return;
    }
    g_remove.store(false);
    std::memcpy(g_removePath, path.c_str(), path.size() + 1);
    g_remove.store(true);
    Install();
}

void Arm() {
    if (g_wakeWrite.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wakeRead.store(fds[0]);
            g_wakeWrite.store(fds[1]);
        }
    }
    g_armed.store(true);
    Install();
}

bool Requested() {
    return g_requested.load() != 0;
}

bool WaitFor(std::chrono::milliseconds timeout) {
    if (Requested()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Requested()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        struct pollfd wake {
            g_wakeRead.load(), POLLIN, 0
        };
        poll(&wake, wake.fd >= 0 ? 1 : 0, static_cast<int>(left.count()));
    }
    return Requested();
}

}  // namespace QeltTool::StopSignal
