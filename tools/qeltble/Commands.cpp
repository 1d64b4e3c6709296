// The list of subcommands.
#include "Commands.h"

namespace QeltTool {

const std::vector<const Command*>& AllCommands() {
    // Built once, on the first call, from the object each accessor returns; every later call
    // returns the same vector.
    static const std::vector<const Command*> commands = {&ScanCommand(),   &InfoCommand(),
                                                         &StreamCommand(), &RecordCommand(),
                                                         &SendCommand(),   &FirmwareCommand()};
    return commands;
}

}  // namespace QeltTool
