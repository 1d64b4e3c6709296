// qeltble scan: lists the amplifiers in range, each as soon as it is found.
#include <qeltble.h>

#include <chrono>
#include <cstdio>

#include "Commands.h"
#include "Library.h"
#include "StopSignal.h"

namespace QeltTool {

namespace {

// Used when --seconds is not given; the accepted range is 1 to 86400.
constexpr uint64_t kDefaultSeconds = 5;
// New names appear within about 100 ms of being discovered.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Prints the names discovered since `printed` and returns the new count.
uint32_t PrintNewNames(uint32_t printed) {
    char name[QELTBLE_DEVICENAME_LENGTH_MAX];
    // Names are read by index, starting at `printed`, until the library returns anything but
    // success. Each name is therefore printed once, provided earlier indices keep their names.
    while (QELTBLE_GetDiscoveredDeviceName(printed, name, sizeof name) == QELTBLE_SUCCESS) {
        std::printf("%s\n", name);
        ++printed;
    }
    // Flushed so that a program reading through a pipe sees each name at once.
    std::fflush(stdout);
    return printed;
}

int Run(const Arguments& arguments) {
    arguments.AllowAtMost(0);
    const uint64_t seconds = arguments.Number("seconds", 1, 86400).value_or(kDefaultSeconds);
    LibrarySession session;
    // Once armed, Ctrl-C only ends the loop, so the scan is still stopped and the count is still
    // printed.
    StopSignal::Arm();
    std::fprintf(stderr, "Scanning for %llu s ...\n", static_cast<unsigned long long>(seconds));
    Check(QELTBLE_StartScanning(), "scanning");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint32_t printed = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        printed = PrintNewNames(printed);
        if (StopSignal::WaitFor(kPollInterval)) {
            break;
        }
    }
    // A last pass picks up names found during the final wait.
    printed = PrintNewNames(printed);
    Check(QELTBLE_StopScanning(), "stopping the scan");
    std::fprintf(stderr, "%u amplifier%s found\n", printed, printed == 1 ? "" : "s");
    return 0;
}

}  // namespace

const Command& ScanCommand() {
    static const Command command{
        "scan",
        "list the amplifiers in range",
        "Usage: qeltble scan [--seconds N]\n"
        "\n"
        "Searches for amplifiers for N seconds (default 5; Ctrl-C ends the search\n"
        "earlier) and prints the serial number of each one on a line of its own as\n"
        "soon as it is found. Amplifiers the Bluetooth adapter remembers are listed\n"
        "too. The count goes to standard error at the end.\n",
        {{"seconds", true}},
        Run};
    return command;
}

}  // namespace QeltTool
