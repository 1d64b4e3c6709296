// Bus selection, result checks and shutdown.
#include "Library.h"

#include <qeltble.h>
#include <stdlib.h>

#include "Failure.h"

namespace QeltTool {

// The third argument of setenv replaces any address already in the environment. An empty address
// is refused as a usage error.
void UseBusAddress(const std::string& address) {
    if (address.empty()) {
        throw UsageError("--bus-address needs a D-Bus address, such as unix:path=/run/bus");
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

void Check(int32_t result, const std::string& what) {
    if (result != QELTBLE_SUCCESS) {
        ThrowLibraryFailure(what);
    }
}

// An empty last-error text becomes "no reason given".
void ThrowLibraryFailure(const std::string& what) {
    const std::string text = QELTBLE_GetLastErrorText();
    throw Failure(what + " failed: " + (text.empty() ? "no reason given" : text));
}

LibrarySession::~LibrarySession() {
    QELTBLE_Shutdown();
}

}  // namespace QeltTool
