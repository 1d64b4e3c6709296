// The control methods that script the command channel of NUS-generation
// amplifiers (org.qeltble.Simulator1 on /org/qeltble/Simulator, next to the
// rest of the control interface):
//
//   ScriptCommand(s serial, y command, a{sv} script)
//       how the answers to one command code are sent from now on; keys:
//       status, payload (ay or hex text), latency-ms, no-answer,
//       corrupt-checksum, trailing (ay or hex text), raw (ay or hex text),
//       parts, gap-ms, lose-tail;
//       numbers and flags may also be given as text ("12", "yes")
//   ClearCommandScripts(s serial)
//   ScriptStaleTraffic(s serial, u count, u interval-ms, ay value)
//       after every enabling of TX notifications, `count` unsolicited
//       notifications of `value` (empty: a stale response frame), one every
//       interval; a count of 0 ends it
//   GetCommandLog(s serial) -> a(yayt)
//       every request received: command, payload and the quiet time before
//       it in microseconds
#pragma once

#include "SdBus.h"

namespace QeltSim {

class Amplifier;
class Simulator;

class CommandControl {
public:
    explicit CommandControl(Simulator& simulator);
    CommandControl(const CommandControl&) = delete;
    CommandControl& operator=(const CommandControl&) = delete;

private:
    void Add(const char* member, const char* in, const char* out,
             int (CommandControl::*handler)(sd_bus_message*));
    // The amplifier named by the call's first argument, or nullptr after
    // answering with NotFound.
    Amplifier* FindAmplifier(sd_bus_message* call);

    int ScriptCommand(sd_bus_message* call);
    int ClearCommandScripts(sd_bus_message* call);
    int ScriptStaleTraffic(sd_bus_message* call);
    int GetCommandLog(sd_bus_message* call);

    Simulator& simulator_;
};

}  // namespace QeltSim
