// The qeltble command's subcommands against the simulator: what they print
// and their exit status, and the messages and statuses of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "ToolFixture.h"

using namespace QeltToolTest;
using ::testing::HasSubstr;

namespace {

// Splits text at newlines into a set, so order and repeats are lost and the scan test can compare
// serials in whatever order they are found. A last line without a newline still counts, and empty
// text gives an empty set.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

// A bus nobody listens on: a command that reached the library by mistake
// fails there instead of talking to the machine's real BlueZ.
const std::vector<std::string> kNoBus = {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"};

// Every help form runs under kNoBus and must still succeed. Each of the six subcommands is asked
// for help three ways: COMMAND --help, COMMAND -h and help COMMAND. Each must exit 0, print its
// usage on stdout and leave stderr empty.
TEST_F(ToolTest, HelpDescribesTheCommandAndEachSubcommand) {
    const ToolResult general = RunTool({"--help"}, kNoBus);
    EXPECT_EQ(general.status, 0);
    EXPECT_THAT(general.out, HasSubstr("Usage: qeltble [--bus-address ADDRESS] COMMAND"));
    for (const std::string command : {"scan", "info", "stream", "record", "send", "fw"}) {
        // The leading newline and two spaces require the subcommand to start an indented line of
        // the general help, followed by a space, so a mention elsewhere in the text does not
        // count.
        EXPECT_THAT(general.out, HasSubstr("\n  " + command + " "));
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{command, "--help"}, {command, "-h"}, {"help", command}}) {
            const ToolResult help = RunTool(words, kNoBus);
            EXPECT_EQ(help.status, 0) << command;
            EXPECT_THAT(help.out, HasSubstr("Usage: qeltble " + command)) << command;
            EXPECT_EQ(help.err, "");
        }
    }
    const ToolResult version = RunTool({"--version"}, kNoBus);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qeltble 1.24.2.0\n");
    // With no words at all, the usage goes to stderr with status 2, unlike --help, which prints to
    // stdout and exits 0.
    const ToolResult nothing = RunTool({}, kNoBus);
    EXPECT_EQ(nothing.status, 2);
    EXPECT_THAT(nothing.err, HasSubstr("Usage: qeltble"));
}

// Each case gives the words, the expected exit status and a piece of the expected stderr. Status 2
// marks usage errors, and status 1 marks failures met while acting, such as a path that cannot be
// written. Under kNoBus, a case that reached the library would fail with the bus error instead of
// its expected message.
TEST_F(ToolTest, BadInputGetsAClearMessageAndANonZeroStatus) {
    { std::ofstream(File("empty.bin")); }
    const std::string serial = kLegacySerial;
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, 2, "qeltble: unknown command 'frobnicate'"},
        {{"scan", "--bogus"}, 2, "qeltble: unknown option '--bogus'\nRun 'qeltble scan --help'"},
        {{"scan", "--seconds", "soon"}, 2, "--seconds must be a whole number"},
        {{"scan", "extra"}, 2, "unexpected argument 'extra'"},
        {{"info"}, 2, "missing SERIAL"},
        {{"info", "AB-12"}, 2, "'AB-12' is not an amplifier serial number"},
        {{"info", serial, "extra"}, 2, "unexpected argument 'extra'"},
        {{"stream", serial, "--frames-per-callback", "65"}, 2, "from 1 to 64, not '65'"},
        {{"stream", serial, "--seconds"}, 2, "option '--seconds' needs a value"},
        {{"record", serial}, 2, "missing --out FILE"},
        {{"record", serial, "--out", File("x.edf")}, 2, "names an EDF file; add --edf"},
        {{"record", serial, "--out", File("x.bdf"), "--edf"}, 2, "names a BDF file"},
        {{"record", serial, "--out", File("missing/x.bdf")},
         1,
         "cannot write " + File("missing/x.bdf")},
        {{"record", serial, "--out", Directory().string()}, 1, "it is a directory"},
        {{"send", serial}, 2, "missing COMMAND"},
        {{"send", serial, "256"}, 2, "COMMAND must be a whole number from 0 to 255, not '256'"},
        {{"send", serial, "1", "0g"}, 2, "HEX-PAYLOAD is not hex: 'g' at position 2"},
        {{"send", serial, "1", "012"}, 2, "every byte needs two digits"},
        {{"send", serial, "1", "--timeout", "-5"},
         2,
         "--timeout must be a whole number from 0 to 600000"},
        {{"fw", serial}, 2, "missing ACTION"},
        {{"fw", serial, "flash"}, 2, "unknown fw action 'flash'"},
        {{"fw", serial, "upload"}, 2, "missing IMAGE"},
        {{"fw", serial, "upload", File("none.bin")}, 1, "cannot read image " + File("none.bin")},
        {{"fw", serial, "upload", File("empty.bin")},
         1,
         "image " + File("empty.bin") + " is empty"},
        {{"fw", serial, "test", "00"}, 2, "HASH must be 32 bytes (64 hex digits), not 1"},
        {{"fw", serial, "list", "--test"}, 2, "--test and --confirm belong to 'fw SERIAL upload'"},
        {{"fw", serial, "echo"}, 2, "missing TEXT"},
    };
    for (const Case& c : cases) {
        const ToolResult result = RunTool(c.words, kNoBus);
        // EXPECT rather than ASSERT, so every case runs even after one fails. The first word, the
        // expected message and the actual stderr identify the failing case.
        EXPECT_EQ(result.status, c.status) << c.words[0] << " " << c.message << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "") << c.message;
    }
    // Nothing was left behind by the refused recordings.
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"empty.bin"});
}

// Stdout must carry exactly the two simulated serials, one per line, while the duration and the
// count of amplifiers appear on stderr.
TEST_F(ToolSimTest, ScanListsEachAmplifierOnALineOfItsOwn) {
    const ToolResult result = RunTool({"scan", "--seconds", "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Lines(result.out), (std::set<std::string>{kLegacySerial, kNusSerial}));
    EXPECT_THAT(result.err, HasSubstr("Scanning for 2 s"));
    EXPECT_THAT(result.err, HasSubstr("2 amplifiers found"));
}

// Under kNoBus the environment names a socket that does not exist, so a successful scan shows the
// option took its place. The option is tried before the command with a separate value, and after
// the subcommand's options in the NAME=VALUE form.
TEST_F(ToolSimTest, BusAddressOptionReachesThePrivateBus) {
    const std::string address = sim_->Bus().Address();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--bus-address", address, "scan", "--seconds", "1"},
          {"scan", "--seconds=1", "--bus-address=" + address}}) {
        const ToolResult result = RunTool(words, kNoBus);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr(kLegacySerial));
    }
    // Without the option, the same scan fails with status 1, and the library's connection error
    // follows the tool's own prefix.
    const ToolResult lost = RunTool({"scan", "--seconds", "1"}, kNoBus);
    EXPECT_EQ(lost.status, 1);
    EXPECT_THAT(lost.err,
                HasSubstr("qeltble: scanning failed: Could not connect to the system D-Bus"));
}

// ToolTest starts no simulator, so this test starts one with the default amplifiers plus
// --adapter-off. It runs the tool without kNoBus, so the tool meets that simulator's disabled
// adapter. The whole stderr of the scan is pinned.
TEST_F(ToolTest, FailuresCarryTheLibrarysErrorText) {
    QeltTest::Simulator sim(SimOptions({"--adapter-off"}));
    const ToolResult scan = RunTool({"scan", "--seconds", "1"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err,
              "Scanning for 1 s ...\nqeltble: scanning failed: Bluetooth adapter not enabled.\n");
    const ToolResult info = RunTool({"info", kLegacySerial});
    EXPECT_EQ(info.status, 1);
    EXPECT_THAT(info.err, HasSubstr("qeltble: opening AB-1234.56.78 failed: "));
}

// Each expected piece carries its newlines, so it must stand as a whole line. The legacy frame's
// 11 values are EEG channels 1 to 8, the counter as channel 9, then battery and validity, which
// show a dash for their channel.
TEST_F(ToolSimTest, InfoShowsDeviceInformationAndChannelTable) {
    const ToolResult legacy = RunTool({"info", kLegacySerial});
    EXPECT_EQ(legacy.status, 0) << legacy.err;
    for (const char* line :
         {"Serial number    AB-1234.56.78\n", "Sampling rate    256 Hz\n",
          "Frame            11 values: 9 channels, battery, validity\n",
          "\nChannel  Type         Number  Scale\n", "\n      1  1 EEG             1  0.02235174\n",
          "\n      8  1 EEG             8  0.02235174\n", "\n      9  5 counter         9  1\n",
          "\n      -  4 battery\n", "\n      -  9 validity\n"}) {
        EXPECT_THAT(legacy.out, HasSubstr(line));
    }
    const ToolResult nus = RunTool({"info", kNusSerial});
    EXPECT_EQ(nus.status, 0) << nus.err;
    EXPECT_THAT(nus.out, HasSubstr("Frame            3 values: 1 channel, battery, validity\n"));
    EXPECT_THAT(nus.out, HasSubstr("\n      1  1 EEG             1  1\n"));
}

TEST_F(ToolSimTest, StreamShowsAStatusLineEachSecondAndASummary) {
    const ToolResult result = RunTool({"stream", kLegacySerial, "--seconds", "2"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Whole-line pattern: one status line each for second 1 and second 2, with a frame rate, no
    // synthesised frames, a battery percentage and the link state last.
    const std::regex status(R"( +[12] s +\d+ frames/s +0 synthesised +battery +\d+% +connected)");
    EXPECT_EQ(MatchingLines(result.out, status), 2) << result.out;
    EXPECT_TRUE(std::regex_search(
        result.out, std::regex(R"(\nStreamed \d+\.\d s: \d+ frames .* 0 synthesised, )"
                               R"(\d+ callbacks\nLink: 0 disconnections, 0 reconnections;)")))
        << result.out;

    // In batches of 8 frames, every callback carries 8.
    const ToolResult batched =
        RunTool({"stream", kNusSerial, "--seconds", "1", "--frames-per-callback", "8"});
    EXPECT_EQ(batched.status, 0) << batched.err;
    std::smatch match;
    // ASSERT, because the captures below are read only if the summary matched.
    ASSERT_TRUE(
        std::regex_search(batched.out, match, std::regex(R"(: (\d+) frames .*, (\d+) callbacks)")))
        << batched.out;
    EXPECT_GT(std::stoul(match[1]), 0u);
    // With eight frames per callback the total is a multiple of eight; for example, 256 frames
    // must come with 32 callbacks.
    EXPECT_EQ(std::stoul(match[1]), 8 * std::stoul(match[2]));
}

// Waiting for the 1 s status line makes sure streaming has begun before the 300 ms power cycle.
// Loss, restoration and a status line ending in connected must follow. Ctrl+C then ends the stream
// with status 0 and a singular count of each event.
TEST_F(ToolSimTest, StreamReportsALostAndRestoredLinkAndStopsOnCtrlC) {
    ToolProcess stream({"stream", kLegacySerial});
    ASSERT_TRUE(stream.WaitForLine(std::regex(" 1 s "), 30s)) << stream.Out();
    sim_->PowerCycle(kLegacySerial, 300ms);
    EXPECT_TRUE(stream.WaitForLine(std::regex("^connection lost, reconnecting"), 30s));
    EXPECT_TRUE(stream.WaitForLine(std::regex("^connection restored, streaming again"), 60s));
    EXPECT_TRUE(stream.WaitForLine(std::regex(" connected$"), 30s));
    stream.Signal(SIGINT);
    const ToolResult result = stream.Finish(30s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("1 disconnection, 1 reconnection"));
}

TEST_F(ToolSimTest, SendPrintsTheStatusAndResponsePayload) {
    const ToolResult result =
        RunTool({"send", kNusSerial, "0x21", "01 02 ff", "--timeout", "2000"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The simulated amplifier answers with status 0 and the request's payload.
    EXPECT_EQ(result.out, "status   0 (0x00)\nresponse 3 bytes: 01 02 ff\n");
    const ToolResult empty = RunTool({"send", kNusSerial, "5"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "status   0 (0x00)\nresponse 0 bytes\n");
    // A legacy amplifier has no command channel: the library says so.
    const ToolResult legacy = RunTool({"send", kLegacySerial, "5"});
    // Status 1, not 2: the words are valid, and the failure comes from the library.
    EXPECT_EQ(legacy.status, 1);
    EXPECT_THAT(legacy.err,
                HasSubstr("qeltble: sending command 5 failed: Could not find characteristic"));
}

}  // namespace
