// A long run of one amplifier, to find what only time shows: memory that
// grows, frames that go missing, a stream that does not come back. The
// library (through its public interface, in this process) streams a legacy
// amplifier of the simulator at 1000 Hz on a private bus; every few minutes
// the amplifier is switched off and on again, and the device must recover on
// its own. At every report interval one line shows the resident memory, the
// frames received and synthesised, the reconnections and the unexplained
// gaps. The run fails on an unexplained gap, on a stream that is not running
// at the end, and on memory that grew beyond a bound after the first
// reconnection (the first reconnection's own allocations are the baseline).
//
// A gap is explained only by a lost link: the stream after it counts from
// 1 again. The simulator is asked to drop nothing, so every other break of the
// counter, and every gap the library had to fill with synthesised frames,
// is unexplained.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "Simulator.h"
#include "qeltble.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

Clock::duration After(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

constexpr const char* kSerial = "AB-1234.56.78";
// The default legacy amplifier: eight EEG channels, then the counter, the
// battery and the validity column.
constexpr uint32_t kWidth = 11;
constexpr uint32_t kCounterColumn = 8;
constexpr uint32_t kValidityColumn = 10;

struct Options {
    double duration = 120;    // seconds
    double cycle = 300;       // seconds between power cycles
    double report = 60;       // seconds between report lines
    unsigned pauseMs = 2000;  // how long the amplifier stays off
    unsigned rate = 1000;     // sampling rate in Hz
    long maxGrowthKib = 512;  // allowed growth of resident memory
};

void Usage(const char* program) {
    std::printf(
        "usage: %s [--duration S] [--cycle S] [--report S] [--pause MS] [--rate HZ]\n"
        "          [--max-growth-kib K]\n"
        "  streams a simulated legacy amplifier for S seconds (default 120), switching it\n"
        "  off and on every --cycle seconds (default 300) for --pause ms (default 2000),\n"
        "  printing a line every --report seconds (default 60); fails on an unexplained\n"
        "  gap, a stream that is down at the end, or resident memory that grew by more\n"
        "  than K KiB (default 512) after the first reconnection\n",
        program);
}

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--duration" && hasValue) {
            options.duration = std::atof(argv[++i]);
        } else if (arg == "--cycle" && hasValue) {
            options.cycle = std::atof(argv[++i]);
        } else if (arg == "--report" && hasValue) {
            options.report = std::atof(argv[++i]);
        } else if (arg == "--pause" && hasValue) {
            options.pauseMs = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--rate" && hasValue) {
            options.rate = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (arg == "--max-growth-kib" && hasValue) {
            options.maxGrowthKib = std::atol(argv[++i]);
        } else {
            Usage(argv[0]);
            std::exit(arg == "--help" ? 0 : 2);
        }
    }
    if (options.duration <= 0 || options.cycle <= 0 || options.report <= 0 || options.rate == 0 ||
        options.rate > 65535) {
        std::fprintf(stderr, "durations and the rate must be positive (rate at most 65535)\n");
        std::exit(2);
    }
    return options;
}

long ResidentKib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the callbacks saw. The frame callback runs on the device's bus
// thread, the state callback there or on its reconnect thread.
class Tally {
public:
    static Tally& Get() {
        // Never destroyed: a late callback may still run while the process
        // exits.
        static Tally* instance = new Tally;
        return *instance;
    }

    static void OnFrame(QELTBLE_HANDLE, const float* values, uint32_t width) {
        Get().Frame(values, width);
    }
    static void OnState(QELTBLE_HANDLE, uint32_t state) { Get().State(state); }

    struct Figures {
        uint64_t received = 0;
        uint64_t synthesised = 0;
        uint64_t reconnections = 0;
        uint64_t unexplained = 0;
        bool connected = true;
    };
    Figures Read() {
        std::lock_guard lock(mutex_);
        return figures_;
    }

private:
    void Frame(const float* values, uint32_t width) {
        std::lock_guard lock(mutex_);
        if (width != kWidth) {
            ++figures_.unexplained;
            return;
        }
        const float counter = values[kCounterColumn];
        const bool synthesised = values[kValidityColumn] == 0.0f;
        if (synthesised) {
            ++figures_.synthesised;
            // One filled gap, however many frames it took.
            figures_.unexplained += inFilledGap_ ? 0 : 1;
        } else {
            ++figures_.received;
        }
        inFilledGap_ = synthesised;
        const bool continues = haveLast_ && counter == last_ + 1.0f;
        const bool restarted = streamRestarted_ && counter == 1.0f;
        if (haveLast_ && !continues && !restarted) {
            ++figures_.unexplained;
        }
        last_ = counter;
        haveLast_ = true;
        streamRestarted_ = false;
    }
    void State(uint32_t state) {
        std::lock_guard lock(mutex_);
        // The loss is reported on the bus thread after the last frame of the
        // stream it ended; the recovery on the reconnect thread, possibly
        // after the first frames of the new stream.
        if (state == QELTBLE_STATE_DISCONNECTED) {
            figures_.connected = false;
            streamRestarted_ = true;
        } else {
            ++figures_.reconnections;
            figures_.connected = true;
        }
    }

    std::mutex mutex_;
    Figures figures_;
    float last_ = 0;
    bool haveLast_ = false;
    bool streamRestarted_ = false;
    bool inFilledGap_ = false;
};

int Soak(const Options& options) {
    QeltTest::Simulator sim({"--no-default-devices", "--amplifier",
                             std::string(kSerial) + ":legacy", "--set",
                             "sampling-rate=" + std::to_string(options.rate)});
    QELTBLE_HANDLE handle = 0;
    if (QELTBLE_OpenDevice(kSerial, &handle) != QELTBLE_SUCCESS ||
        QELTBLE_RegisterConnectionStateCallback(handle, &Tally::OnState) != QELTBLE_SUCCESS ||
        QELTBLE_RegisterDataAvailableCallback(handle, &Tally::OnFrame) != QELTBLE_SUCCESS) {
        std::fprintf(stderr, "qeltble_soak: %s\n", QELTBLE_GetLastErrorText());
        QELTBLE_Shutdown();
        return 1;
    }

    std::printf("soak: %s at %u Hz for %.0f s, switched off for %u ms every %.0f s\n", kSerial,
                options.rate, options.duration, options.pauseMs, options.cycle);
    std::printf("%8s %10s %12s %12s %12s %11s %11s\n", "time s", "RSS KiB", "received",
                "synthesised", "sent", "reconnects", "unexplained");
    std::fflush(stdout);

    const Clock::time_point start = Clock::now();
    Clock::time_point nextCycle = start + After(options.cycle);
    Clock::time_point nextReport = start + After(options.report);
    const Clock::time_point end = start + After(options.duration);
    long baseline = -1;
    uint64_t receivedAtLastReport = 0;
    bool streaming = true;
    while (true) {
        const Clock::time_point now = Clock::now();
        if (now >= nextCycle && now < end) {
            sim.PowerCycle(kSerial, std::chrono::milliseconds(options.pauseMs));
            nextCycle += After(options.cycle);
        }
        if (now >= nextReport || now >= end) {
            const Tally::Figures figures = Tally::Get().Read();
            const long resident = ResidentKib();
            if (baseline < 0 && figures.reconnections > 0) {
                baseline = resident;
            }
            const uint64_t sent = sim.Counters()["notifications:" + std::string(kSerial)] * 4;
            std::printf("%8.0f %10ld %12llu %12llu %12llu %11llu %11llu\n",
                        Seconds(now - start).count(), resident,
                        static_cast<unsigned long long>(figures.received),
                        static_cast<unsigned long long>(figures.synthesised),
                        static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(figures.reconnections),
                        static_cast<unsigned long long>(figures.unexplained));
            std::fflush(stdout);
            streaming = figures.connected && figures.received > receivedAtLastReport;
            receivedAtLastReport = figures.received;
            nextReport += After(options.report);
            if (now >= end) {
                break;
            }
        }
        const Clock::time_point wake = std::min({nextCycle, nextReport, end});
        std::this_thread::sleep_until(std::min(wake, Clock::now() + std::chrono::seconds(1)));
    }

    const Tally::Figures figures = Tally::Get().Read();
    const long growth = baseline < 0 ? 0 : ResidentKib() - baseline;
    QELTBLE_CloseDevice(&handle);
    QELTBLE_Shutdown();

    int status = 0;
    if (figures.unexplained != 0) {
        std::printf("FAIL: %llu unexplained gaps\n",
                    static_cast<unsigned long long>(figures.unexplained));
        status = 1;
    }
    if (!streaming) {
        std::printf("FAIL: the stream was not running at the end\n");
        status = 1;
    }
    if (growth > options.maxGrowthKib) {
        std::printf(
            "FAIL: resident memory grew by %ld KiB after the first reconnection (bound %ld)\n",
            growth, options.maxGrowthKib);
        status = 1;
    }
    if (status == 0) {
        std::printf("ok: %llu reconnections, resident memory %+ld KiB after the first\n",
                    static_cast<unsigned long long>(figures.reconnections), growth);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    try {
        return Soak(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qeltble_soak: %s\n", error.what());
        return 1;
    }
}
