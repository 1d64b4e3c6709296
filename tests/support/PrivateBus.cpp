/*
 * Brings up a dbus-daemon for one test in several steps: a fresh temporary directory, a
 * configuration file, the daemon listening on a socket in that directory, and its printed address
 * read back through a pipe before DBUS_SYSTEM_BUS_ADDRESS is pointed at it. Because no destructor
 * runs after a throwing constructor, the constructor undoes the earlier steps itself on each
 * failure. The destructor stops the daemon, restores the variable's earlier value or removes it,
 * and deletes the directory.
 */
#include "PrivateBus.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#ifndef QELTBLE_PRIVATE_BUS_CONF
#error "QELTBLE_PRIVATE_BUS_CONF must name the private bus configuration"
#endif

namespace QeltTest {

namespace {

std::string MakeTempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeltble-bus-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern ends up holding the created directory's
    // name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Reads the address line that dbus-daemon prints once it listens.
std::string ReadAddressLine(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        // One byte is read at a time, so nothing past the newline is taken from the pipe;
        // end-of-file or an error means the daemon ended before printing.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// The configuration file the daemon reads: the private bus configuration,
// or one in `directory` that includes it and adds `extraConfig` after it.
std::string ConfigFile(const std::string& directory, const std::string& extraConfig) {
    if (extraConfig.empty()) {
        return QELTBLE_PRIVATE_BUS_CONF;
    }
    const std::string path = directory + "/bus.conf";
    std::ofstream file(path);
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <include>"
         << QELTBLE_PRIVATE_BUS_CONF << "</include>\n  " << extraConfig << "\n</busconfig>\n";
    // A failed open or a failed write both show up as a failed flush.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& extraConfig) : directory_(MakeTempDirectory()) {
    std::string config;
    try {
        config = ConfigFile(directory_, extraConfig);
    } catch (...) {
        std::filesystem::remove_all(directory_);
        throw;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("pipe failed");
    }
    // --print-address=1 makes the daemon write its address to descriptor 1, which Start connects
    // to the pipe's write end.
    daemon_.Start({"dbus-daemon", "--config-file=" + config,
                   "--address=unix:path=" + directory_ + "/bus", "--nofork", "--print-address=1"},
                  pipeFds[1]);
    // With this copy closed, the read sees end-of-file once the daemon's end is gone, instead of
    // blocking.
    close(pipeFds[1]);
    try {
        address_ = ReadAddressLine(pipeFds[0]);
    } catch (...) {
        close(pipeFds[0]);
        daemon_.Stop(SIGKILL);
        std::filesystem::remove_all(directory_);
        throw;
    }
    close(pipeFds[0]);
    if (const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadPreviousAddress_ = true;
        previousAddress_ = previous;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    Kill();
    if (hadPreviousAddress_) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    std::error_code ignored;
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::filesystem::remove_all(directory_, ignored);
}

void PrivateBus::Kill() {
    // Stop's default three-second grace applies before the daemon is killed outright.
    daemon_.Stop(SIGTERM);
}

}  // namespace QeltTest
