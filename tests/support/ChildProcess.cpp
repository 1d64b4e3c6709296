/*
 * Starts one program in a forked child, with standard output and error optionally sent to given
 * descriptors, then stops it with a signal and reaps it. Reaping polls waitpid against a deadline
 * and falls back to SIGKILL with a blocking wait. pid_ holds the child's PID from Start until Wait
 * has reaped it and is -1 otherwise, so Stop and Wait do nothing then and the destructor is
 * harmless.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace QeltTest {

ChildProcess::~ChildProcess() {
    Stop();
}

void ChildProcess::Start(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
    if (pid_ > 0) {
        throw std::logic_error("process already started");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Taken before fork so the child can check whether it still has this parent.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // End with the test process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent already died before prctl, no death signal would ever come, so the child
        // leaves at once.
        if (getppid() != parent) {
            _exit(127);
        }
        if (stdoutFd >= 0) {
            dup2(stdoutFd, STDOUT_FILENO);
        }
        if (stderrFd >= 0) {
            dup2(stderrFd, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, signal);
    return Wait(grace);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        // EINTR polls again; any other error ends the wait with status left at 0.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Past the deadline the child is killed and waited for without limit, so Wait never
            // leaves an unreaped child.
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return status;
}

}  // namespace QeltTest
