// qeltble send: one command frame to an amplifier of the NUS generation, with
// the status byte and payload of its response.
#include <qeltble.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "Device.h"
#include "Failure.h"
#include "Hex.h"
#include "Library.h"

namespace QeltTool {

namespace {

// Used when --timeout is not given; 0 to 600000 ms are accepted.
constexpr uint64_t kDefaultTimeoutMs = 1000;
// The response length field is 16 bits wide.
constexpr std::size_t kResponseCapacity = 65535;

int Run(const Arguments& arguments) {
    // Positionals: the serial at index 0, the command at 1 and an optional payload at 2.
    const std::string& serial = arguments.Required(0, "SERIAL (the amplifier's serial number)");
    // ParseNumber limits COMMAND to 0 to 255, so the cast to uint8_t keeps every bit.
    const auto command = static_cast<uint8_t>(
        ParseNumber(arguments.Required(1, "COMMAND (a number from 0 to 255)"), "COMMAND", 0, 255));
    std::vector<uint8_t> payload;
    if (arguments.Positionals().size() > 2) {
        payload = ParseHex(arguments.Positionals()[2], "HEX-PAYLOAD");
    }
    arguments.AllowAtMost(3);
    // The payload length is passed as a uint16_t. Without this check a payload of 65536 bytes
    // would be sent with a length of 0.
    if (payload.size() > 65535) {
        throw UsageError("HEX-PAYLOAD of " + std::to_string(payload.size()) +
                         " bytes is longer than any command frame");
    }
    const auto timeout = arguments.Number("timeout", 0, 600000).value_or(kDefaultTimeoutMs);
    // The serial is checked before the library session starts.
    RequireSerialNumber(serial);

    LibrarySession session;
    Device device(serial);
    uint8_t status = 0;
    // The full capacity is allocated. responseLength starts as the buffer size and is printed
    // afterwards as the response length.
    std::vector<uint8_t> response(kResponseCapacity);
    uint16_t responseLength = static_cast<uint16_t>(response.size());
    // An empty payload is passed as a null pointer with length 0.
    Check(QELTBLE_SendFrame(device.Handle(), command, payload.empty() ? nullptr : payload.data(),
                            static_cast<uint16_t>(payload.size()), &status, response.data(),
                            &responseLength, static_cast<uint32_t>(timeout)),
          "sending command " + std::to_string(command));
    // A nonzero status is only marked in the output; the command still returns 0.
    std::printf("status   %u (0x%02x)%s\n", status, status, status == 0 ? "" : ", not 0");
    std::printf("response %u byte%s%s%s\n", responseLength, responseLength == 1 ? "" : "s",
                responseLength == 0 ? "" : ": ",
                FormatHex(response.data(), responseLength, ' ').c_str());
    return 0;
}

}  // namespace

const Command& SendCommand() {
    static const Command command{
        "send",
        "send one command frame to an amplifier",
        "Usage: qeltble send SERIAL COMMAND [HEX-PAYLOAD] [--timeout MS]\n"
        "\n"
        "Opens the amplifier with serial number SERIAL (of the NUS generation), sends\n"
        "it command COMMAND (0 to 255, decimal or 0x-hex) with the payload\n"
        "HEX-PAYLOAD (two hex digits per byte, optionally separated by spaces or\n"
        "colons: 0102ff, \"01 02 ff\", 01:02:ff; none for an empty payload) and\n"
        "prints the status byte and the payload of the amplifier's response. A\n"
        "status other than 0 is the amplifier's answer, not a failure of the\n"
        "command.\n"
        "\n"
        "  --timeout MS  how long to wait for the response (default 1000)\n",
        {{"timeout", true}},
        Run};
    return command;
}

}  // namespace QeltTool
