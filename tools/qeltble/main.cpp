// qeltble: the command-line tool for the amplifiers. It finds them, describes
// them, streams and records their samples, sends them commands and manages
// their firmware, using only the library's public interface.
//
//   qeltble [--bus-address ADDRESS] COMMAND [ARGUMENTS] [--help]
//   qeltble --help | --version
//
// Exit status: 0 on success, 1 when the command failed (the message says
// why, with the library's own text), 2 for a mistake on the command line.
#include <qeltble.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Failure.h"
#include "Library.h"

using namespace QeltTool;

namespace {

// Commands appear in the order `AllCommands` gives, names padded to eight columns.
void PrintGeneralUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: qeltble [--bus-address ADDRESS] COMMAND [ARGUMENTS]\n"
                 "\n"
                 "Finds, streams, records and updates wireless EEG amplifiers through BlueZ.\n"
                 "\n"
                 "Commands:\n");
    for (const Command* command : AllCommands()) {
        std::fprintf(out, "  %-8s %s\n", command->name.c_str(), command->summary.c_str());
    }
    std::fprintf(out,
                 "\n"
                 "Options of every command:\n"
                 "  --bus-address ADDRESS  the D-Bus to find BlueZ on instead of the system bus\n"
                 "                         (DBUS_SYSTEM_BUS_ADDRESS does the same), for example\n"
                 "                         a private bus with the simulator\n"
                 "  -h, --help             describe the command\n"
                 "\n"
                 "qeltble --version prints the library's version.\n"
                 "Run 'qeltble COMMAND --help' for the arguments of a command.\n");
}

// Exact, case-sensitive match; null tells the caller the word is no command.
const Command* FindCommand(const std::string& name) {
    for (const Command* command : AllCommands()) {
        if (command->name == name) {
            return command;
        }
    }
    return nullptr;
}

int Run(std::vector<std::string> words) {
    // The bus address may also come before the command.
    std::vector<std::string> leading;
    // The prefix test takes both "--bus-address ADDRESS" and the "--bus-address=ADDRESS" form;
    // only the bare form also takes the following word as its value, and the loop stops at the
    // first other word.
    while (!words.empty() && words.front().rfind("--bus-address", 0) == 0) {
        leading.push_back(words.front());
        words.erase(words.begin());
        if (leading.back() == "--bus-address" && !words.empty()) {
            leading.push_back(words.front());
            words.erase(words.begin());
        }
    }
    // Only options or nothing at all were given, which is a usage mistake.
    if (words.empty()) {
        PrintGeneralUsage(stderr);
        return kExitUsage;
    }
    const std::string& name = words.front();
    // "help COMMAND" prints that command's usage; an unknown or missing command falls back to the
    // general usage, still with success.
    if (name == "--help" || name == "-h" || name == "help") {
        if (words.size() > 1 && FindCommand(words[1]) != nullptr) {
            std::printf("%s", FindCommand(words[1])->usage.c_str());
            return kExitSuccess;
        }
        PrintGeneralUsage(stdout);
        return kExitSuccess;
    }
    if (name == "--version") {
        std::printf("qeltble %s\n", QELTBLE_GetApiVersion());
        return kExitSuccess;
    }
    const Command* command = FindCommand(name);
    if (command == nullptr) {
        throw UsageError("unknown command '" + name +
                         "'\nRun 'qeltble --help' for the list of commands.");
    }
    // Every command also accepts help and the bus address alongside its own options.
    std::vector<OptionSpec> accepted = command->options;
    accepted.push_back({"help", false});
    accepted.push_back({"bus-address", true});
    std::vector<std::string> rest(words.begin() + 1, words.end());
    // The leading bus-address words are put back ahead of the command's arguments so `Arguments`
    // parses them like any others.
    rest.insert(rest.begin(), leading.begin(), leading.end());
    try {
        const Arguments arguments(rest, accepted);
        // Checked before the bus address is applied and before the command runs, so asking for
        // help does nothing else.
        if (arguments.Flag("help")) {
            std::printf("%s", command->usage.c_str());
            return kExitSuccess;
        }
        if (const auto address = arguments.Value("bus-address")) {
            UseBusAddress(*address);
        }
        return command->run(arguments);
    } catch (const UsageError& error) {
        throw UsageError(std::string(error.what()) + "\nRun 'qeltble " + command->name +
                         " --help' for its usage.");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each full line show up at once even when the output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "qeltble: %s\n", error.what());
        return kExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qeltble: %s\n", error.what());
        return kExitFailure;
    }
}
