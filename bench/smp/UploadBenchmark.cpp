// How fast the library uploads a firmware image through the simulator:
// bytes per second, exchanges (chunk request and answer) per second and the
// time and CPU each exchange costs, beside the bound that BLE itself sets.
// Figures are printed; nothing here fails on a slow machine.
//
//   bench_smp_upload [--runs N] [--size BYTES]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CpuTime.h"
#include "FirmwareImage.h"
#include "Simulator.h"
#include "qeltble.h"

namespace {

using Qelt::BLE::Bench::OwnCpuSeconds;
using Qelt::BLE::Bench::ProcessCpuSeconds;

// The single legacy amplifier the simulator is started with.
constexpr const char* kSerial = "ZZ-9999.00.02";
// Image bytes carried by the first chunk and by each later one.
constexpr double kFirstChunk = 156;
// These two sizes feed only the expected exchange count and the header line. The measured count
// comes from CountExchange.
constexpr double kLaterChunk = 216;

// One measured upload. The three call counts are read from the simulator, whose counters are reset
// before each run.
struct Run {
    double seconds = 0;
    uint32_t exchanges = 0;
    double libraryCpu = 0;
    double simulatorCpu = 0;
    uint64_t startNotify = 0;
    uint64_t writes = 0;
    uint64_t stopNotify = 0;
};

// Upload resets it before each upload; it is read after QELTBLE_UploadImage returns.
uint32_t g_exchanges = 0;

// Progress callback: each call counts as one exchange, and offset and total are ignored.
void CountExchange(QELTBLE_HANDLE, uint32_t, uint32_t, void*) {
    ++g_exchanges;
}

// Returns false after printing the library's error text when the upload fails.
bool Upload(QELTBLE_HANDLE handle, const std::vector<uint8_t>& image) {
    g_exchanges = 0;
    if (QELTBLE_UploadImage(handle, image.data(), static_cast<uint32_t>(image.size()), nullptr,
                            CountExchange, nullptr) != QELTBLE_SUCCESS) {
        std::fprintf(stderr, "bench_smp_upload: upload failed: %s\n", QELTBLE_GetLastErrorText());
        return false;
    }
    return true;
}

// At one exchange per connection interval, the default 262144 bytes in 1214 exchanges take 9.1 s
// at 7.5 ms, about 28800 bytes/s, and 27.3 s at three intervals per exchange.
void PrintBound(double size, double exchanges) {
    std::printf("\nBLE bound: one write and one notification per connection interval at best\n");
    std::printf("  %-9s %12s %12s %14s %22s\n", "interval", "exchanges/s", "bytes/s",
                "upload takes", "with 3 intervals/exch.");
    // The exchanges/s column is 1000 / interval, e.g. 133.3 at 7.5 ms.
    for (const double interval : {7.5, 15.0, 30.0}) {
        const double seconds = exchanges * interval / 1000;
        std::printf("  %5.1f ms  %12.1f %12.0f %12.1f s %20.1f s\n", interval, 1000 / interval,
                    size / seconds, seconds, 3 * seconds);
    }
    std::printf(
        "  The library switches the SMP notifications on before and off after each exchange;\n"
        "  on a real link each switch writes the CCCD with an ATT request whose response comes\n"
        "  a connection event later, so an exchange takes at least 3 intervals there.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    size_t size = 256 * 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // At least one run; a non-numeric value gives 0 from atoi and so becomes 1.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            // Base 0 accepts hex such as 0x40000. Sizes below 64 are raised to 64.
            size = std::max<size_t>(64, std::strtoul(argv[++i], nullptr, 0));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--size BYTES]\n", argv[0]);
            return 2;
        }
    }
    // One first chunk, then later chunks rounded up. 262144 bytes give 1 + ceil(261988 / 216) =
    // 1214. Any size up to 156 gives 1.
    const double exchanges =
        1 + std::max(0.0, std::ceil((static_cast<double>(size) - kFirstChunk) / kLaterChunk));

    // The image slot is 4096 bytes larger than the image the runs upload.
    QeltTest::Simulator sim({"--no-default-devices", "--scan-interval-ms", "100", "--amplifier",
                             std::string(kSerial) + ":legacy", "--set",
                             "image-slot-size=" + std::to_string(size + 4096)});
    QELTBLE_HANDLE handle = 0;
    if (QELTBLE_OpenDevice(kSerial, &handle) != QELTBLE_SUCCESS) {
        std::fprintf(stderr, "bench_smp_upload: open failed: %s\n", QELTBLE_GetLastErrorText());
        return 1;
    }
    const std::vector<uint8_t> image = QeltTest::FirmwareImage(size, 9, 9, 9);
    // Warm-up, not counted.
    if (!Upload(handle, QeltTest::FirmwareImage(16 * 1024, 9, 9, 8))) {
        QELTBLE_Shutdown();
        return 1;
    }

    std::vector<Run> results;
    for (int r = 0; r < runs; ++r) {
        // Reset before each run, so CallCount returns only this upload's calls.
        sim.ResetCounters();
        Run run;
        // OwnCpuSeconds covers every thread of this process, including any the library runs.
        const double library = OwnCpuSeconds();
        const double simulator = ProcessCpuSeconds(sim.Pid());
        const auto start = std::chrono::steady_clock::now();
        if (!Upload(handle, image)) {
            QELTBLE_Shutdown();
            return 1;
        }
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.libraryCpu = OwnCpuSeconds() - library;
        run.simulatorCpu = ProcessCpuSeconds(sim.Pid()) - simulator;
        run.exchanges = g_exchanges;
        run.startNotify = sim.CallCount("StartNotify");
        run.writes = sim.CallCount("WriteValue");
        run.stopNotify = sim.CallCount("StopNotify");
        results.push_back(run);
    }
    QELTBLE_Shutdown();

    std::printf(
        "Upload of a %zu-byte image through the simulator (%.0f exchanges of at most "
        "%.0f/%.0f bytes), %d run(s)\n",
        size, exchanges, kFirstChunk, kLaterChunk, runs);
    std::printf("  %3s %9s %12s %12s %12s %14s %14s\n", "run", "seconds", "bytes/s", "exchanges/s",
                "ms/exchange", "library CPU/ex", "sim. CPU/ex");
    for (size_t r = 0; r < results.size(); ++r) {
        const Run& run = results[r];
        // At least 1, so the per-exchange columns never divide by zero when no progress callback
        // came.
        const double n = std::max<uint32_t>(run.exchanges, 1);
        std::printf("  %3zu %9.3f %12.0f %12.1f %12.3f %11.1f us %11.1f us\n", r + 1, run.seconds,
                    static_cast<double>(size) / run.seconds, n / run.seconds,
                    1000 * run.seconds / n, 1e6 * run.libraryCpu / n, 1e6 * run.simulatorCpu / n);
    }
    std::vector<double> seconds;
    for (const Run& run : results) {
        seconds.push_back(run.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    // For an even number of runs this takes the upper middle, e.g. index 2 of 4.
    const double median = seconds[seconds.size() / 2];
    // The summary pairs the median time with the last run's exchange and call counts.
    const Run& last = results.back();
    std::printf("  median %.3f s: %.0f bytes/s, %.1f exchanges/s, %.3f ms/exchange\n", median,
                static_cast<double>(size) / median, last.exchanges / median,
                1000 * median / std::max<uint32_t>(last.exchanges, 1));
    std::printf("  bus calls per upload: %llu StartNotify, %llu WriteValue, %llu StopNotify\n",
                static_cast<unsigned long long>(last.startNotify),
                static_cast<unsigned long long>(last.writes),
                static_cast<unsigned long long>(last.stopNotify));
    // Uses the computed exchange count, not the measured one.
    PrintBound(static_cast<double>(size), exchanges);
    std::printf("\nLoad average: %s\n", Qelt::BLE::Bench::LoadAverages().c_str());
    return 0;
}
