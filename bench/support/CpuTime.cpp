/*
 * Reports CPU time in seconds for three scopes: another process (from its /proc stat ticks), this
 * whole process (from getrusage) and the calling thread (from its CPU clock). It also formats the
 * load averages as text. No state is kept between calls; callers take two readings and subtract
 * them.
 */
#include "CpuTime.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Qelt::BLE::Bench {

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields follow it.
    const auto close = text.rfind(')');
    // An unreadable or vanished process gives empty text, which has no ')', so the result is 0.
    if (close == std::string::npos) {
        return 0;
    }
    // close + 2 skips ") ", so the state field comes first. Skipping 11 fields leaves utime and
    // stime next.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        fields >> skip;  // state ... cmajflt
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    // Ticks divided by ticks per second, e.g. 250 ticks at 100 per second is 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string LoadAverages() {
    double load[3] = {};
    // Fewer than three values reported counts as unknown.
    if (getloadavg(load, 3) != 3) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace Qelt::BLE::Bench
