// Ctrl-C (SIGINT) and SIGTERM. Until Arm() is called they end the process as
// usual (after removing a file named with RemoveOnInterrupt), so that a long
// library call (an open that searches for half a minute) can be interrupted
// at once. Once armed, the first of them asks the running command to stop
// cleanly (a recording then finishes its file) and a second one ends the
// process at once.
#pragma once

#include <chrono>
#include <string>

namespace QeltTool::StopSignal {

void Arm();
bool Requested();
// Until Arm(), a signal that ends the process removes the file at `path`
// first (a recording's partial file that has nothing in it yet).
void RemoveOnInterrupt(const std::string& path);
// Waits until `timeout` has passed or a stop is requested; returns
// Requested().
bool WaitFor(std::chrono::milliseconds timeout);

}  // namespace QeltTool::StopSignal
