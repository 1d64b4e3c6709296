// Recordings of the qeltble command, read back by an independent reader (MNE,
// check_recording.py): channels, rate, duration, samples against the
// simulator's signal, and the annotations of a forced gap and a power cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "ToolFixture.h"

#ifndef QELTBLE_RECORDING_CHECKER
#error "QELTBLE_RECORDING_CHECKER must name check_recording.py"
#endif

using namespace QeltToolTest;
using ::testing::HasSubstr;

namespace {

// check_recording.py on `path`: its output, and a test failure unless it
// exits 0.
void CheckRecording(const std::string& path, const std::vector<std::string>& expectations) {
    // The checker runs under python3 with the recording's path first and the expectations after
    // it.
    std::vector<std::string> argv = {"/usr/bin/python3", QELTBLE_RECORDING_CHECKER, path};
    argv.insert(argv.end(), expectations.begin(), expectations.end());
    QeltTest::ChildProcess checker;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // The pipe's write end serves as both stdout and stderr, so the report holds both streams in
    // the order written.
    checker.Start(argv, out[1], out[1]);
    // The parent closes its own copy of the write end; otherwise the read loop would never see end
    // of file.
    close(out[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    const int status = checker.Wait(120s);
    // Both exit status 0 and a line reading OK are required, and the report is printed on failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    EXPECT_THAT(report, HasSubstr("\nOK\n")) << report;
}

// Checker arguments for the legacy amplifier as info shows it: eight EEG channels at that scale, a
// counter and 256 Hz. kNusModel is one EEG channel with scale 1.
const std::vector<std::string> kLegacyModel = {"--eeg",     "8",      "--scale", "0.02235174",
                                               "--counter", "--rate", "256"};
const std::vector<std::string> kNusModel = {"--eeg", "1", "--scale", "1", "--rate", "256"};

// a is taken by value, so the caller's vector is untouched, and the result is a followed by b.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ToolSimTest, RecordingAnnotatesAForcedGapAndAPowerCycle) {
    const std::string path = File("session.bdf");
    ToolProcess record({"record", kLegacySerial, "--out", path, "--seconds", "6"});
    // Recording must have begun before any notification is dropped.
    ASSERT_TRUE(record.WaitForLine(std::regex(" s recorded "), 30s)) << record.Out();
    // Two notifications of four frames each go missing: the library fills
    // them with eight synthesised frames.
    sim_->DropNotifications(kLegacySerial, 2);
    // Waiting until the 8 synthesised frames show keeps the gap apart from the power cycle.
    ASSERT_TRUE(record.WaitForLine(std::regex(" 8 synthesised "), 30s)) << record.Out();
    sim_->PowerCycle(kLegacySerial, 300ms);
    // No signal is sent here: the tool ends on its own after 6 s.
    const ToolResult result = record.Finish(120s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Recording AB-1234.56.78 to " + path +
                                      " (BDF+, 10 signals at 256 Hz) for 6 s\n"));
    EXPECT_THAT(result.out, HasSubstr("connection lost at "));
    EXPECT_THAT(result.out, HasSubstr("connection restored after "));
    // 6 s at 256 Hz is 1536 frames, the 8 synthesised ones included.
    EXPECT_THAT(result.out, HasSubstr("Recorded 6 s (1536 frames, 8 synthesised) to " + path));
    EXPECT_THAT(result.out, HasSubstr("3 annotations, 1 disconnection, 1 reconnection\n"));
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"session.bdf"});
    // The three anchored patterns are the three annotations counted above.
    CheckRecording(path, Join({"--format", "bdf", "--seconds", "6", "--expect",
                               "^Synthesised 8 frames$", "--expect", "^Disconnected$", "--expect",
                               "^Reconnected, no data for [0-9]+\\.[0-9] s$"},
                              kLegacyModel));
}

TEST_F(ToolSimTest, EdfRecordingKeepsSixteenBitsOfTheRange) {
    const std::string path = File("nus.edf");
    const ToolResult result =
        RunTool({"record", kNusSerial, "--out", path, "--seconds", "2", "--edf"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("(EDF+, 2 signals at 256 Hz)"));
    // 2 s at 256 Hz is 512 frames.
    EXPECT_THAT(result.out, HasSubstr("Recorded 2 s (512 frames, 0 synthesised) to " + path));
    CheckRecording(path,
                   Join({"--format", "edf", "--seconds", "2", "--no-annotations"}, kNusModel));
}

TEST_F(ToolSimTest, RecordingEndedByCtrlCIsFinishedAndReadable) {
    const std::string path = File("open-ended.bdf");
    ToolProcess record({"record", kLegacySerial, "--out", path});
    // Needs at least 2 s: a single digit from 2 to 9, or two or more digits without a leading
    // zero, before the decimal part.
    ASSERT_TRUE(record.WaitForLine(std::regex("^([2-9]|[1-9][0-9]+)\\.[0-9]+ s recorded "), 60s))
        << record.Out();
    // While it records, the data is in the partial file only.
    const std::vector<std::string> during = Names(Directory());
    ASSERT_EQ(during.size(), 1u);
    // The partial name is the base name, then .partial- and six characters, then the final
    // extension.
    EXPECT_THAT(during[0], ::testing::MatchesRegex("open-ended\\.partial-......\\.bdf"));
    record.Signal(SIGINT);
    const ToolResult result = record.Finish(60s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("Recorded [2-9][0-9]* s \\(")))
        << result.out;
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"open-ended.bdf"});
    // The length depends on when Ctrl+C arrives, so only a lower bound is checked.
    CheckRecording(path, Join({"--format", "bdf", "--min-seconds", "2"}, kLegacyModel));
}

TEST_F(ToolSimTest, CtrlCWhileTheAmplifierIsSoughtLeavesNoFile) {
    // This serial is not among the simulator's amplifiers, so the open keeps searching.
    ToolProcess record({"record", "ZZ-0000.00.00", "--out", File("never.bdf")});
    // The partial file exists from the start; the open searches for half a
    // minute.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 20 ms, for at most 30 s, until the partial file appears.
    while (Names(Directory()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Names(Directory()).size(), 1u);
    std::this_thread::sleep_for(300ms);
    record.Signal(SIGINT);
    const ToolResult result = record.Finish(30s);
    // Interrupted before recording, the tool exits with 128 plus the signal number, and the
    // partial file is gone.
    EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
    EXPECT_TRUE(Names(Directory()).empty());
}

TEST_F(ToolSimTest, RecordingStopsWhereTheAmplifierComesBackWithAnotherConfiguration) {
    const std::string path = File("changed.bdf");
    ToolProcess record({"record", kLegacySerial, "--out", path});
    ASSERT_TRUE(record.WaitForLine(std::regex("^([1-9][0-9]*)\\.[0-9]+ s recorded "), 60s))
        << record.Out();
    // Same frame, twice the rate: nothing of the new connection may reach the
    // file.
    sim_->ConfigureAmplifier(kLegacySerial, {{"sampling-rate", "512"}});
    sim_->PowerCycle(kLegacySerial, 300ms);
    const ToolResult result = record.Finish(120s);
    // The tool ends by itself with status 1, and stderr names the file that holds the first
    // connection's data.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("qeltble: recording stopped: the amplifier came back with "
                                      "another configuration; " +
                                      path + " holds the first "));
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"changed.bdf"});
    CheckRecording(path,
                   Join({"--format", "bdf", "--min-seconds", "1", "--expect", "^Disconnected$"},
                        kLegacyModel));
}

TEST_F(ToolSimTest, RecordingThatCannotBeWrittenFailsAndKeepsWhatItHas) {
    // Files may grow to 20 KiB: the header and two one-second records fit.
    const std::vector<std::string> smallFiles = {"bash", "-c",
                                                 "ulimit -f 20; trap '' XFSZ; exec \"$0\" \"$@\""};
    const std::string path = File("full.bdf");
    const ToolResult result = RunTool({"record", kLegacySerial, "--out", path}, smallFiles);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("failed: File too large; what was recorded is in "));
    // There is no summary, and the partial file keeps its partial name.
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Recorded ")));
    const std::vector<std::string> names = Names(Directory());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::MatchesRegex("full\\.partial-......\\.bdf"));
    CheckRecording(File(names[0]), Join({"--format", "bdf", "--seconds", "2"}, kLegacyModel));
}

}  // namespace
