// Partial file next to the final one, renamed into place.
#include "OutputFile.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Failure.h"
#include "StopSignal.h"

namespace QeltTool {

namespace {

// "dir/name.ext" -> "dir/name.partial-XXXXXX.ext"; the returned length is
// that of the suffix after the six X.
std::string PartialTemplate(const std::string& path, int& suffixLength) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        dot = path.size();
    }
    suffixLength = static_cast<int>(path.size() - dot);
    return path.substr(0, dot) + ".partial-XXXXXX" + path.substr(dot);
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
    if (path.empty()) {
        throw UsageError("--out needs a file name");
    }
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        throw Failure("cannot write " + path + ": it is a directory");
    }
    int suffixLength = 0;
    std::string pattern = PartialTemplate(path, suffixLength);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Ctrl-C before the recording starts ends the program at once; the
    // partial file, empty until then, goes with it. Stop signals wait while
    // the file is created and named to the handler.
    sigset_t stopSignals;
    sigset_t previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    const int fd = mkstemps(buffer.data(), suffixLength);
    const int error = errno;
    if (fd >= 0) {
        StopSignal::RemoveOnInterrupt(buffer.data());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        throw Failure("cannot write " + path + ": " + std::strerror(error));
    }
    // mkstemps creates the file for its owner only; a recording gets the
    // permissions any new file of the user gets.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    partial_ = buffer.data();
}

OutputFile::~OutputFile() {
    if (!kept_ && !partial_.empty()) {
        unlink(partial_.c_str());
    }
}

void OutputFile::Commit() {
    if (rename(partial_.c_str(), path_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        kept_ = true;
        throw Failure("cannot rename " + partial_ + " to " + path_ + ": " + reason +
                      " (the recording is in " + partial_ + ")");
    }
    partial_.clear();
}

}  // namespace QeltTool
