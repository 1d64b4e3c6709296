// What streaming costs per amplifier when several stream at once: the
// library (this process, through the public interface, with a per-frame
// callback that only counts) receives one amplifier of each generation
// alone, then two of each together, from the simulator on a private bus,
// and the CPU of this process, the simulator and the bus daemon is taken
// over the same stretch of time. Figures are printed; nothing here fails on
// a slow machine.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "Simulator.h"
#include "qeltble.h"

namespace {

using Qelt::BLE::Bench::OwnCpuSeconds;
using Qelt::BLE::Bench::ProcessCpuSeconds;
using Clock = std::chrono::steady_clock;

// One simulated amplifier: the serial the library opens it by, and whether SimulatorOptions starts
// it in the simulator as ":legacy" or as ":nus".
struct Amplifier {
    const char* serial;
    bool legacy;
};

// The simulator starts all four amplifiers whatever row runs. A configuration picks some of them
// by index, so reordering this table changes which amplifiers each row streams.
const Amplifier kAmplifiers[] = {
    {"AB-1234.56.78", true},
    {"AB-1234.56.79", true},
    {"CD-2345.67.89", false},
    {"CD-2345.67.90", false},
};

struct Configuration {
    const char* name;
    std::vector<size_t> amplifiers;  // indices into kAmplifiers
};

// Rows run and print in this order. The third opens indices 0 to 3, so its expected column is four
// times the rate, e.g. 4000 frames/s at the default 1000 Hz.
const Configuration kConfigurations[] = {
    {"1 legacy", {0}},
    {"1 NUS", {2}},
    {"2 legacy + 2 NUS", {0, 1, 2, 3}},
};

// Every open amplifier shares one counter, because OnFrame ignores the handle. A row's frame count
// is therefore the sum over all its amplifiers. Relaxed order suffices because only the total is
// read, and only between sleeps.
std::atomic<uint64_t> framesReceived{0};

void OnFrame(QELTBLE_HANDLE, const float*, uint32_t) {
    framesReceived.fetch_add(1, std::memory_order_relaxed);
}

// The frame count and CPU seconds of this process, the simulator and the bus daemon at one
// instant. Run subtracts two of these to get the figures for the measured stretch.
struct Snapshot {
    Clock::time_point when;
    uint64_t frames;
    double library;
    double simulator;
    double daemon;
};

// Reads the clock and the counter first and the three CPU readings right after, so that two
// snapshots bound the same stretch for every column.
Snapshot Take(const QeltTest::Simulator& sim) {
    return {Clock::now(), framesReceived.load(), OwnCpuSeconds(), ProcessCpuSeconds(sim.Pid()),
            ProcessCpuSeconds(sim.Bus().Pid())};
}

struct Options {
    double seconds = 5;
    unsigned rate = 1000;
};

// Walks the arguments once, and each option simply assigns, so the later of --quick and --seconds
// wins. An unknown word, or --seconds or --rate given last without a value, prints the usage and
// exits: 0 for --help, 2 otherwise.
Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.seconds = 1;
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--rate" && i + 1 < argc) {
            options.rate = static_cast<unsigned>(std::atoi(argv[++i]));
        } else {
            std::printf(
                "usage: %s [--quick] [--seconds S] [--rate HZ]\n"
                "  streams one legacy amplifier, one NUS amplifier, then two of each at\n"
                "  HZ samples per second (default 1000) for S seconds each (default 5;\n"
                "  --quick: 1) and prints the CPU each costs\n",
                argv[0]);
            std::exit(arg == "--help" ? 0 : 2);
        }
    }
    // atof and atoi turn a non-numeric value into 0, and this check rejects that as well.
    if (options.seconds <= 0 || options.rate == 0 || options.rate > 65535) {
        std::fprintf(stderr, "seconds and rate must be positive (rate at most 65535)\n");
        std::exit(2);
    }
    return options;
}

// Builds the simulator's command line: no built-in devices, a 100 ms scan interval and a 20 ms
// disconnect delay. Then each table entry adds one amplifier and its rate, e.g.
// "AB-1234.56.78:legacy" and "sampling-rate=1000".
std::vector<std::string> SimulatorOptions(unsigned rate) {
    std::vector<std::string> options = {"--no-default-devices", "--scan-interval-ms", "100",
                                        "--disconnect-delay-ms", "20"};
    for (const Amplifier& amplifier : kAmplifiers) {
        options.insert(
            options.end(),
            {"--amplifier", std::string(amplifier.serial) + (amplifier.legacy ? ":legacy" : ":nus"),
             "--set", "sampling-rate=" + std::to_string(rate)});
    }
    return options;
}

// Streams the configuration's amplifiers and prints one row. False when an
// amplifier cannot be opened or streamed.
bool Run(const QeltTest::Simulator& sim, const Configuration& configuration,
         const Options& options) {
    // Keeps every handle that was opened, even when registering its callback failed, so the loop
    // at the end closes all of them.
    std::vector<QELTBLE_HANDLE> handles;
    bool ok = true;
    for (const size_t index : configuration.amplifiers) {
        QELTBLE_HANDLE handle = 0;
        // Registration is tried only after a successful open. A failure marks the row failed, but
        // the loop still opens the remaining amplifiers.
        if (QELTBLE_OpenDevice(kAmplifiers[index].serial, &handle) != QELTBLE_SUCCESS ||
            QELTBLE_RegisterDataAvailableCallback(handle, &OnFrame) != QELTBLE_SUCCESS) {
            std::fprintf(stderr, "%s: %s\n", kAmplifiers[index].serial, QELTBLE_GetLastErrorText());
            ok = false;
        }
        if (handle != 0) {
            handles.push_back(handle);
        }
    }
    // Nothing is measured when any amplifier failed, so that row is missing from the table.
    if (ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
        const Snapshot before = Take(sim);
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        const Snapshot after = Take(sim);

        // Uses the span actually measured rather than options.seconds, because sleep_for may sleep
        // longer.
        const double seconds = std::chrono::duration<double>(after.when - before.when).count();
        const double frames = static_cast<double>(after.frames - before.frames);
        const auto amplifiers = static_cast<double>(configuration.amplifiers.size());
        // Percent of one core. For example, 0.05 s of library CPU over 5 s is 1 %, or 0.25 % per
        // amplifier when four stream.
        const double library = (after.library - before.library) / seconds * 100;
        // Columns: frames/s received, frames/s expected (rate times amplifiers), library CPU %,
        // that share per amplifier, library CPU µs per frame, simulator CPU % and daemon CPU %.
        std::printf("%-18s %10.0f %10.0f %9.1f %% %11.2f %% %9.2f us %9.1f %% %9.1f %%\n",
                    configuration.name, frames / seconds, options.rate * amplifiers, library,
                    library / amplifiers,
                    frames > 0 ? (after.library - before.library) * 1e6 / frames : 0.0,
                    (after.simulator - before.simulator) / seconds * 100,
                    (after.daemon - before.daemon) / seconds * 100);
        // A row that received no frame counts as failed, although its figures are still printed.
        ok = frames > 0;
    }
    for (QELTBLE_HANDLE handle : handles) {
        QELTBLE_CloseDevice(&handle);
    }
    return ok;
}

}  // namespace

// Exits with 1 when any row failed or the simulator threw, 2 on bad arguments (from Parse), and 0
// otherwise.
int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    try {
        // The three rows share this one simulator and its four amplifiers for the whole run.
        QeltTest::Simulator sim(SimulatorOptions(options.rate));
        std::printf(
            "Amplifiers streaming at %u Hz, %.1f s per row; the library in this process with a\n"
            "per-frame callback that only counts. CPU in percent of one core (load average "
            "%s).\n\n",
            options.rate, options.seconds, Qelt::BLE::Bench::LoadAverages().c_str());
        std::printf("%-18s %10s %10s %11s %13s %12s %11s %11s\n", "amplifiers", "frames/s",
                    "expected", "library", "per amplifier", "per frame", "simulator", "bus daemon");
        bool ok = true;
        for (const Configuration& configuration : kConfigurations) {
            // Run comes first in the expression, so a failed row does not stop the later rows from
            // running.
            ok = Run(sim, configuration, options) && ok;
        }
        QELTBLE_Shutdown();
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_multi_amplifier: %s\n", error.what());
        return 1;
    }
}
