// The library as the commands use it: the bus to talk to, results checked
// into Failures that carry the library's own error text, and the end of the
// process's use of the library.
#pragma once

#include <cstdint>
#include <string>

namespace QeltTool {

// Makes the library (and anything else that opens the system bus) use the
// D-Bus at `address`, a private bus with the simulator for example. Must be
// called before the first library call.
void UseBusAddress(const std::string& address);

// Throws a Failure "<what> failed: <the calling thread's last-error text>"
// unless `result` is QELTBLE_SUCCESS.
void Check(int32_t result, const std::string& what);
[[noreturn]] void ThrowLibraryFailure(const std::string& what);

// Ends the library's work when a command is done: closes what is still open
// and stops scanning, so that no library thread outlives the command.
class LibrarySession {
public:
    LibrarySession() = default;
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
    ~LibrarySession();
};

}  // namespace QeltTool
