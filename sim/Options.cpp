/*
 * Turns the command line and optional scenario files into one Options value. ParseOptions reads
 * the arguments left to right, and --scenario hands a file to LoadScenario, which reads sections
 * and key = value lines. Simulator keys go to ApplySimulatorSetting, and peer keys go through
 * ApplyPeerSetting to the peer last pushed onto options.peers. Amplifiers are checked by
 * ValidateAmplifier when their section ends and again after all arguments. Every error is a
 * std::runtime_error whose text starts with where it happened (file:line or the option name),
 * ready to show the user.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "PeerCatalog.h"
#include "PeerSettings.h"

namespace QeltSim {

namespace {

// Strips spaces, tabs and carriage returns (left by CRLF files) from both ends; a blank line
// becomes empty, which LoadScenario skips.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes 0 to 86400 seconds as decimal text and returns whole microseconds, truncated: "1.5" gives
// 1500000.
uint64_t ParseSeconds(const std::string& text, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Empty text needs its own test because strtod leaves end on the terminator there; the end
    // test rejects trailing text such as "5s", errno catches overflow, and isfinite rejects "inf"
    // and "nan", which strtod accepts and the range tests let through.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 86400) {
        throw std::runtime_error("invalid " + what + ": '" + text + "'");
    }
    return static_cast<uint64_t>(seconds * 1e6);
}

// Milliseconds as text, in microseconds.
uint64_t ParseMilliseconds(const std::string& text, const std::string& what) {
    // The number must lie in the same 0..86400 range, so at most 86400 ms; "250" gives 250000000 /
    // 1000 = 250000 µs, and "0.0004" truncates to 0.
    return ParseSeconds(text, what) / 1000;
}

// Adds the location (file:line or "--set") to the message ApplyPeerSetting fills in.
void ApplyOrThrow(PeerConfig& config, const std::string& key, const std::string& value,
                  const std::string& where) {
    std::string error;
    if (!ApplyPeerSetting(config, key, value, error)) {
        throw std::runtime_error(where + ": " + error);
    }
}

// "SERIAL", "SERIAL:legacy" or "SERIAL:nus".
PeerConfig AmplifierFromArgument(const std::string& argument) {
    // Splits at the last colon, so in "AB:CD" the text after it must be "legacy" or "nus" or the
    // argument is rejected; without a colon the generation stays legacy.
    const auto colon = argument.rfind(':');
    std::string serial = argument;
    Generation generation = Generation::Legacy;
    if (colon != std::string::npos) {
        const std::string kind = argument.substr(colon + 1);
        if (kind != "legacy" && kind != "nus") {
            throw std::runtime_error("--amplifier: unknown generation '" + kind + "'");
        }
        generation = kind == "nus" ? Generation::Nus : Generation::Legacy;
        serial = argument.substr(0, colon);
    }
    // Catches an argument such as ":nus" that has a generation but no serial.
    if (serial.empty()) {
        throw std::runtime_error("--amplifier needs a serial number");
    }
    return MakeAmplifier(serial, generation);
}

void ApplySimulatorSetting(Options& options, const std::string& key, const std::string& value,
                           const std::string& where) {
    if (key == "adapter") {
        if (value == "on") {
            options.adapter = AdapterMode::On;
        } else if (value == "off") {
            options.adapter = AdapterMode::Off;
        } else if (value == "none") {
            options.adapter = AdapterMode::None;
        } else {
            throw std::runtime_error(where + ": adapter is on, off or none");
        }
    } else if (key == "temporary-timeout") {
        options.timings.temporaryTimeoutUsec = ParseSeconds(value, key);
    } else if (key == "disconnect-delay-ms") {
        options.timings.disconnectDelayUsec = ParseMilliseconds(value, key);
    } else if (key == "scan-interval-ms") {
        options.timings.scanIntervalUsec = ParseMilliseconds(value, key);
    } else if (key == "battery-interval-ms") {
        options.timings.batteryIntervalUsec = ParseMilliseconds(value, key);
    } else if (key == "services-resolved-first") {
        // Only yes, true and on mean true; any other word, typos included, sets false without an
        // error.
        options.timings.servicesResolvedFirst = value == "yes" || value == "true" || value == "on";
    } else if (key == "default-devices") {
        options.defaultPeers = value == "yes" || value == "true" || value == "on";
    } else {
        throw std::runtime_error(where + ": unknown setting '" + key + "'");
    }
}

// Only amplifiers are validated; phones, headsets and tags pass unchecked.
void FinishPeer(PeerConfig& config, const std::string& where) {
    if (config.kind == PeerKind::Amplifier) {
        std::string error;
        if (!ValidateAmplifier(config, error)) {
            throw std::runtime_error(where + ": " + error);
        }
    }
}

}  // namespace

// Peers are appended to whatever options.peers already holds, and settings overwrite earlier
// values, so several files and options combine in the order given.
void LoadScenario(const std::string& path, Options& options) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read scenario file '" + path + "'");
    }
    enum class Section { None, Simulator, Peer };
    Section section = Section::None;
    // Points into options.peers, so it is taken again after each push_back, which may move the
    // vector's elements.
    PeerConfig* peer = nullptr;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        // Counts every physical line, blank and comment lines included, so the reported number
        // matches the file.
        const std::string where = path + ":" + std::to_string(number);
        line = Trim(line);
        // A comment is a whole line starting with # or ;, so text after a value on the same line
        // stays part of the value.
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                throw std::runtime_error(where + ": unterminated section header");
            }
            if (peer != nullptr) {
                // The previous amplifier is validated here, and its error carries the location of
                // the header that ends it.
                FinishPeer(*peer, where);
            }
            peer = nullptr;
            const std::string header = Trim(line.substr(1, line.size() - 2));
            // Only the first space separates kind and argument, so "[phone My Phone]" names the
            // phone "My Phone".
            const auto space = header.find(' ');
            const std::string kind = header.substr(0, space);
            const std::string argument =
                space == std::string::npos ? "" : Trim(header.substr(space + 1));
            if (kind == "simulator") {
                // Leaves peer null, so the lines that follow go to ApplySimulatorSetting.
                section = Section::Simulator;
                continue;
            }
            section = Section::Peer;
            if (kind == "amplifier") {
                // The argument is passed whole as the serial; unlike --amplifier, no :legacy or
                // :nus suffix is split off.
                options.peers.push_back(MakeAmplifier(argument, Generation::Legacy));
            } else if (kind == "phone") {
                options.peers.push_back(MakePhone());
            } else if (kind == "headset") {
                options.peers.push_back(MakeHeadset());
            } else if (kind == "tag") {
                options.peers.push_back(MakeNamelessTag());
            } else {
                throw std::runtime_error(where + ": unknown section '" + kind + "'");
            }
            peer = &options.peers.back();
            // Runs after the push, but the throw aborts the whole load, so the half-built peer is
            // never used.
            if (kind == "amplifier" && argument.empty()) {
                throw std::runtime_error(where + ": [amplifier SERIAL] needs a serial number");
            }
            if (kind != "amplifier" && !argument.empty()) {
                peer->name = argument;
                peer->address = AddressFromText(argument);
            }
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error(where + ": expected key = value");
        }
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        // Keys before the first section header have no target and are rejected.
        if (section == Section::Simulator) {
            ApplySimulatorSetting(options, key, value, where);
        } else if (section == Section::Peer) {
            ApplyOrThrow(*peer, key, value, where);
        } else {
            throw std::runtime_error(where + ": setting outside a section");
        }
    }
    if (peer != nullptr) {
        // The last peer has no closing header, so its error carries the file path without a line
        // number.
        FinishPeer(*peer, path);
    }
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the next argument by advancing i, so the loop skips it; an option given last
        // without its value throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                throw std::runtime_error(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--amplifier") {
            options.peers.push_back(AmplifierFromArgument(value()));
        } else if (arg == "--set") {
            // KEY=VALUE for the peer added last.
            const std::string setting = value();
            const auto equals = setting.find('=');
            // Any earlier peer qualifies, including one from a scenario file loaded before this
            // --set, despite the message text.
            if (options.peers.empty() || equals == std::string::npos) {
                throw std::runtime_error("--set KEY=VALUE follows an --amplifier");
            }
            ApplyOrThrow(options.peers.back(), setting.substr(0, equals),
                         setting.substr(equals + 1), "--set");
        } else if (arg == "--scenario") {
            LoadScenario(value(), options);
        } else if (arg == "--no-default-devices") {
            options.defaultPeers = false;
        } else if (arg == "--adapter-off") {
            options.adapter = AdapterMode::Off;
        } else if (arg == "--no-adapter") {
            options.adapter = AdapterMode::None;
        } else if (arg == "--temporary-timeout") {
            options.timings.temporaryTimeoutUsec = ParseSeconds(value(), arg);
        } else if (arg == "--disconnect-delay-ms") {
            options.timings.disconnectDelayUsec = ParseMilliseconds(value(), arg);
        } else if (arg == "--scan-interval-ms") {
            options.timings.scanIntervalUsec = ParseMilliseconds(value(), arg);
        } else if (arg == "--battery-interval-ms") {
            options.timings.batteryIntervalUsec = ParseMilliseconds(value(), arg);
        } else if (arg == "--services-resolved-first") {
            options.timings.servicesResolvedFirst = true;
        } else {
            throw std::runtime_error("unknown option '" + arg + "' (see --help)");
        }
    }
    // Validates all peers again, those from scenario files included; the location label uses the
    // peer's key.
    for (auto& peer : options.peers) {
        FinishPeer(peer, "amplifier " + peer.Key());
    }
    // Devices given explicitly replace the default neighbourhood.
    if (!options.peers.empty()) {
        // This also overrides default-devices = yes from a scenario, so the defaults are used only
        // when no peer was given at all.
        options.defaultPeers = false;
    }
    if (options.defaultPeers) {
        options.peers = DefaultPeers();
    }
    // A scan interval that parsed to 0 (e.g. "--scan-interval-ms 0") becomes 1000 µs.
    if (options.timings.scanIntervalUsec == 0) {
        options.timings.scanIntervalUsec = 1000;
    }
    return options;
}

// The defaults printed here match the initializers in Timings: 30 s, 2000 ms, 1000 ms and 5000 ms.
const char* UsageText() {
    return R"(Usage: qeltble-sim [OPTIONS]

A stand-in for the BlueZ daemon: owns org.bluez on the system bus (the bus
that DBUS_SYSTEM_BUS_ADDRESS names) and plays an adapter, amplifiers and other
Bluetooth devices. Scripted through org.qeltble.Simulator (see the README).

Options:
  --amplifier SERIAL[:legacy|:nus]  add an amplifier (repeatable)
  --set KEY=VALUE             change a setting of the amplifier added last
  --scenario FILE             read adapter settings and devices from FILE
  --no-default-devices        start without the default devices
  --adapter-off               the adapter starts powered off
  --no-adapter                there is no adapter (add one through the control
                              interface)
  --temporary-timeout SEC     how long a temporary device stays after it was
                              last heard (default 30)
  --disconnect-delay-ms MS    delay before Disconnect completes (default 2000)
  --scan-interval-ms MS       how often a discovering adapter hears each
                              advertiser (default 1000)
  --battery-interval-ms MS    battery notifications while streaming (default 5000)
  --services-resolved-first   on every first connection ServicesResolved comes
                              before the GATT objects (as BlueZ at times does)
  -h, --help                  show this text

Without devices on the command line or in a scenario the simulator starts
with one legacy amplifier (AB-1234.56.78), one NUS amplifier (CD-2345.67.89),
a phone, a headset and a tag that advertises no name.

Amplifier settings (--set, scenario files, control dictionaries):
)";
}

}  // namespace QeltSim
