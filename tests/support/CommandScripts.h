// Scripting the command channel of a simulated NUS-generation amplifier from
// a test: how it answers each command code, the stale traffic it sends when
// notifications are enabled, and the log of the requests it received (see
// the simulator's README).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Simulator.h"

namespace QeltTest {

struct LoggedCommand {
    uint8_t command = 0;
    std::vector<uint8_t> payload;
    // Since the amplifier last notified the host, or since the host enabled
    // notifications when it had not notified since.
    std::chrono::microseconds quiet{0};
};

// `script` keys: status, payload (hex), latency-ms, no-answer, corrupt-checksum,
// trailing (hex), raw (hex), parts, gap-ms, lose-tail. Throws when the
// simulator refuses.
void ScriptCommand(Simulator& sim, const std::string& serial, uint8_t command,
                   const Simulator::Config& script);
void ClearCommandScripts(Simulator& sim, const std::string& serial);
// After each enabling of notifications, `count` unsolicited notifications of
// `value` (empty: a stale response frame), one every `interval`.
void ScriptStaleTraffic(Simulator& sim, const std::string& serial, uint32_t count,
                        std::chrono::milliseconds interval, const std::vector<uint8_t>& value = {});
std::vector<LoggedCommand> CommandLog(Simulator& sim, const std::string& serial);

// Hex text of bytes, as the script takes them.
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace QeltTest
