// The CPU time and machine load that the benchmarks print beside their
// figures: the CPU of another process (the simulator, the bus daemon), read
// from /proc, of this whole process and of the calling thread, each user
// plus system time in seconds.
#pragma once

#include <sys/types.h>

#include <string>

namespace Qelt::BLE::Bench {

// User plus system CPU time of another process; 0 when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

// User plus system CPU time of this process, all its threads.
double OwnCpuSeconds();

// User plus system CPU time of the calling thread.
double ThreadCpuSeconds();

// The load averages over 1, 5 and 15 minutes ("0.52 0.61 0.70"), or
// "unknown": other work on the machine skews the figures.
std::string LoadAverages();

}  // namespace Qelt::BLE::Bench
