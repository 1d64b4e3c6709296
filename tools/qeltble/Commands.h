// The subcommands of the qeltble command: each has a name, a line for the
// general help, its own --help text, the options it takes and the function
// that carries it out. The function gets the parsed words after the name and
// returns the exit status; it throws UsageError or Failure otherwise.
#pragma once

#include <string>
#include <vector>

#include "Arguments.h"

namespace QeltTool {

struct Command {
    std::string name;
    std::string summary;
    std::string usage;
    std::vector<OptionSpec> options;  // --help and --bus-address come with every command
    int (*run)(const Arguments& arguments);
};

const Command& ScanCommand();
const Command& InfoCommand();
const Command& StreamCommand();
const Command& RecordCommand();
const Command& SendCommand();
const Command& FirmwareCommand();

// All of them, in the order the general help lists them.
const std::vector<const Command*>& AllCommands();

}  // namespace QeltTool
