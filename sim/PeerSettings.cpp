/*
 * Turns key=value settings into changes of a PeerConfig and checks a finished amplifier.
 * ApplyPeerSetting looks the key up in a table that Setters builds once, then hands the raw text
 * to that key's setter. The setter parses it with the small helpers here and writes one field or
 * one group of fields. Many setters are generated from member pointers, so one lambda shape serves
 * every integer, text, flag or record-fault field. ValidateAmplifier checks combinations no single
 * setter sees, such as the size of a notification against the MTU, and PeerSettingsHelp gives the
 * text describing the keys.
 */
#include "PeerSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "ImageSlots.h"
#include "PeerCatalog.h"

namespace QeltSim {

namespace {

// The most channels an amplifier can describe (a channel record numbers its
// channel in one byte). Hosts accept fewer; describing more lets a test see
// them refused.
constexpr long long kMaxChannels = 255;
// The longest attribute value ATT allows.
constexpr long long kMaxValueLength = 512;

// Splits on commas and trims spaces and tabs from each item; a blank item stays as an empty
// string, so " a, ,b" gives "a", "", "b". Empty text gives no items, and a trailing comma adds
// none, so "a," gives just "a".
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream stream(text);
    while (std::getline(stream, item, ',')) {
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        items.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
    }
    return items;
}

// Base 0 lets strtoll read "0x1F" as hex and "017" as octal (15). The whole text must be consumed,
// so "12ms" fails. Out-of-range or overflowing values fail without touching out.
bool ParseInteger(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) {
        return false;
    }
    // errno must be cleared first because strtoll only sets it on a range error; a stale value
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Same rules as ParseInteger but with no range: any float that strtof consumes whole is accepted,
// and a range error reported through errno fails.
bool ParseFloat(const std::string& text, float& out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    out = value;
    return true;
}

// Only these exact lowercase spellings are accepted; "Yes" or "" fail and leave out unchanged.
bool ParseBool(const std::string& text, bool& out) {
    if (text == "yes" || text == "true" || text == "on" || text == "1") {
        out = true;
        return true;
    }
    if (text == "no" || text == "false" || text == "off" || text == "0") {
        out = false;
        return true;
    }
    return false;
}

// Reads pairs of hex digits, so "0a1B" gives {0x0A, 0x1B}. Odd length fails and empty text gives
// an empty vector. A failure part-way leaves out holding the bytes read so far.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        long long byte = 0;
        // The "0x" prefix makes ParseInteger's base-0 parse read the pair as hex.
        if (!ParseInteger("0x" + text.substr(i, 2), 0, 255, byte)) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// Checks shape only: 17 characters, with ':' at positions 2, 5, 8, 11 and 14 and hex digits of
// either case elsewhere.
bool IsAddress(const std::string& text) {
    if (text.size() != 17) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

using Setter = std::function<bool(PeerConfig&, const std::string&)>;

// Builds a setter for one integer field of AmplifierConfig, given as a member pointer. The value
// is range-checked as long long before the narrowing cast, so the bounds given must fit T.
template <class T>
Setter IntegerSetter(T AmplifierConfig::*field, long long low, long long high) {
    return [field, low, high](PeerConfig& config, const std::string& value) {
        long long n = 0;
        if (!ParseInteger(value, low, high, n)) {
            return false;
        }
        config.amplifier.*field = static_cast<T>(n);
        return true;
    };
}

// The same as IntegerSetter, but for a uint32_t field of the amplifier's FirmwareConfig.
Setter FirmwareSetter(uint32_t FirmwareConfig::*field, long long low, long long high) {
    return [field, low, high](PeerConfig& config, const std::string& value) {
        long long n = 0;
        if (!ParseInteger(value, low, high, n)) {
            return false;
        }
        config.amplifier.firmware.*field = static_cast<uint32_t>(n);
        return true;
    };
}

// Accepts any text, the empty one included.
Setter TextSetter(std::string AmplifierConfig::*field) {
    return [field](PeerConfig& config, const std::string& value) {
        config.amplifier.*field = value;
        return true;
    };
}

// Writes the flag only when ParseBool accepts the value.
Setter FlagSetter(bool PeerConfig::*field) {
    return [field](PeerConfig& config, const std::string& value) {
        return ParseBool(value, config.*field);
    };
}

// Resizes to count channels, each a copy of the first channel, or of a default channel when there
// is none or the first is a counter. With the legacy default of eight EEG channels and a counter,
// channels=4 gives three EEG channels and a counter, and channels=1 gives a single EEG channel
// with no counter.
bool SetChannels(PeerConfig& config, const std::string& value) {
    long long count = 0;
    if (!ParseInteger(value, 1, kMaxChannels, count)) {
        return false;
    }
    // Keep a trailing counter channel of the legacy default where there is one.
    const bool counter =
        !config.amplifier.channels.empty() && config.amplifier.channels.back().type == 5;
    const ChannelConfig eeg =
        config.amplifier.channels.empty() ? ChannelConfig{} : config.amplifier.channels.front();
    config.amplifier.channels.assign(static_cast<size_t>(count),
                                     eeg.type == 5 ? ChannelConfig{} : eeg);
    // With one channel the counter is not put back, so the only channel stays an EEG channel.
    if (counter && count > 1) {
        config.amplifier.channels.back() = ChannelConfig{5, 1.0f};
    }
    return true;
}

// Sets the type of each listed channel and makes the channel count equal to the list length: extra
// channels are dropped and new ones get the default scale. A bad item fails only after the resize
// and after the earlier types are written.
bool SetChannelTypes(PeerConfig& config, const std::string& value) {
    const auto items = SplitList(value);
    if (items.empty() || items.size() > static_cast<size_t>(kMaxChannels)) {
        return false;
    }
    config.amplifier.channels.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        long long type = 0;
        if (!ParseInteger(items[i], 0, 255, type)) {
            return false;
        }
        config.amplifier.channels[i].type = static_cast<uint8_t>(type);
    }
    return true;
}

// Sets scales from the first channel on. Unlike SetChannelTypes this only grows the list, so two
// scales on a nine-channel amplifier change channels 1 and 2 and keep the rest; new channels get
// the default type.
bool SetScales(PeerConfig& config, const std::string& value) {
    const auto items = SplitList(value);
    if (items.empty() || items.size() > static_cast<size_t>(kMaxChannels)) {
        return false;
    }
    config.amplifier.channels.resize(std::max(config.amplifier.channels.size(), items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        if (!ParseFloat(items[i], config.amplifier.channels[i].scale)) {
            return false;
        }
    }
    return true;
}

// Replaces the whole filter list; "" or "none" leaves it empty. "3" adds a filter on channel 3
// with all-zero data, and "2:0102" adds one on channel 2 whose first two data bytes are 01 02 and
// the other twelve zero. Ids are not checked against the channel count here; ValidateAmplifier
// does that.
bool SetFilters(PeerConfig& config, const std::string& value) {
    config.amplifier.filters.clear();
    if (value.empty() || value == "none") {
        return true;
    }
    // "id:hex28" entries, or just channel ids (with zero filter data).
    for (const auto& item : SplitList(value)) {
        FilterConfig filter;
        const auto colon = item.find(':');
        long long id = 0;
        // With no colon, substr(0, npos) is the whole item, so the item is read as the id alone.
        if (!ParseInteger(item.substr(0, colon), 1, 65535, id)) {
            return false;
        }
        filter.channelId = static_cast<uint16_t>(id);
        if (colon != std::string::npos) {
            std::vector<uint8_t> bytes;
            // At most 14 bytes (28 hex digits) are taken; shorter data leaves the rest of the
            // zero-initialized array at zero.
            if (!ParseHexBytes(item.substr(colon + 1), bytes) || bytes.size() > 14) {
                return false;
            }
            std::copy(bytes.begin(), bytes.end(), filter.data.begin());
        }
        config.amplifier.filters.push_back(filter);
    }
    return true;
}

// A signed setting of the record faults: a length or a limit, -1 for none.
Setter RecordFaultSetter(int32_t RecordFaults::*field, long long high) {
    // The range runs from -1 up to high, so 0 is accepted as a real length or limit, distinct from
    // -1.
    return [field, high](PeerConfig& config, const std::string& value) {
        long long n = 0;
        if (!ParseInteger(value, -1, high, n)) {
            return false;
        }
        config.amplifier.faults.records.*field = static_cast<int32_t>(n);
        return true;
    };
}

// A count the amplifier configuration reports; -1 for the model's own.
Setter ReportedCountSetter(std::optional<uint16_t> RecordFaults::*field) {
    return [field](PeerConfig& config, const std::string& value) {
        long long n = 0;
        if (!ParseInteger(value, -1, 65535, n)) {
            return false;
        }
        auto& count = config.amplifier.faults.records.*field;
        // -1 clears the override so the model's own count is reported again; 0 to 65535 replace
        // it.
        count = n < 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(n));
        return true;
    };
}

// The word "model" restores the model's own record. Any other value must be hex of at most 512
// bytes, and an empty value stores an empty override rather than clearing it.
bool SetAmplifierValue(PeerConfig& config, const std::string& value) {
    auto& served = config.amplifier.faults.records.amplifierValue;
    if (value == "model") {
        served.reset();
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!ParseHexBytes(value, bytes) || bytes.size() > static_cast<size_t>(kMaxValueLength)) {
        return false;
    }
    served = std::move(bytes);
    return true;
}

// "SLOT:ID" entries: the payload record of that slot names channel ID.
bool SetPayloadRecordChannels(PeerConfig& config, const std::string& value) {
    auto& channels = config.amplifier.faults.records.payloadChannels;
    // The map is cleared first, so each setting replaces earlier entries. "0:5,2:7" makes slot 0
    // name channel 5 and slot 2 name channel 7, and a repeated slot keeps the last id.
    channels.clear();
    if (value.empty() || value == "none") {
        return true;
    }
    for (const auto& item : SplitList(value)) {
        const auto colon = item.find(':');
        long long slot = 0;
        long long id = 0;
        if (colon == std::string::npos || !ParseInteger(item.substr(0, colon), 0, 65535, slot) ||
            !ParseInteger(item.substr(colon + 1), 0, 65535, id)) {
            return false;
        }
        channels[static_cast<uint16_t>(slot)] = static_cast<uint16_t>(id);
    }
    return true;
}

// Built on the first call as a function-local static and shared by every later call; each entry
// maps a setting key to the parser that applies it.
const std::map<std::string, Setter>& Setters() {
    static const std::map<std::string, Setter> setters = {
        {"generation",
         [](PeerConfig& config, const std::string& value) {
             if (value != "legacy" && value != "nus") {
                 return false;
             }
             const Generation generation = value == "nus" ? Generation::Nus : Generation::Legacy;
             // Switching rebuilds the amplifier from MakeAmplifier's model for the new generation,
             // so channels, filters, frames, model number and every other AmplifierConfig field
             // return to defaults, and only the faults survive. Naming the current generation
             // changes nothing.
             if (generation != config.amplifier.generation) {
                 // Take the other generation's model and advertised service.
                 const std::string name = config.Key();
                 // The fresh config's address, name and link settings are not used: the peer keeps
                 // its own and takes over only uuids and manufacturer data.
                 const PeerConfig fresh = MakeAmplifier(name, generation);
                 config.uuids = fresh.uuids;
                 config.manufacturerData = fresh.manufacturerData;
                 AmplifierConfig amplifier = fresh.amplifier;
                 amplifier.faults = config.amplifier.faults;
                 config.amplifier = amplifier;
             }
             return true;
         }},
        {"name",
         [](PeerConfig& config, const std::string& value) {
             config.name = value;
             // An empty name is refused, since as a present name it would make Key() empty.
             return !value.empty();
         }},
        {"alias",
         [](PeerConfig& config, const std::string& value) {
             config.alias = value;
             return true;
         }},
        {"address",
         [](PeerConfig& config, const std::string& value) {
             // Stored upper-cased, the form AddressFromText produces; the check runs on the text
             // as given, which IsAddress accepts in either case.
             config.address = value;
             for (char& c : config.address) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return IsAddress(value);
         }},
        {"address-type",
         [](PeerConfig& config, const std::string& value) {
             config.addressType = value;
             return value == "public" || value == "random";
         }},
        {"remembered", FlagSetter(&PeerConfig::remembered)},
        {"paired", FlagSetter(&PeerConfig::paired)},
        {"trusted", FlagSetter(&PeerConfig::trusted)},
        {"powered", FlagSetter(&PeerConfig::poweredOn)},
        {"connectable", FlagSetter(&PeerConfig::connectable)},
        {"rssi",
         [](PeerConfig& config, const std::string& value) {
             long long n = 0;
             // 0 is refused even though it lies inside -127..20.
             if (!ParseInteger(value, -127, 20, n) || n == 0) {
                 return false;
             }
             config.rssi = static_cast<int16_t>(n);
             return true;
         }},
        {"tx-power",
         [](PeerConfig& config, const std::string& value) {
             long long n = 0;
             if (!ParseInteger(value, -127, 126, n)) {
                 return false;
             }
             config.txPower = static_cast<int16_t>(n);
             return true;
         }},
        {"mtu",
         [](PeerConfig& config, const std::string& value) {
             long long n = 0;
             if (!ParseInteger(value, LinkParameters::kMinimumMtu, LinkParameters::kMaximumMtu,
                               n)) {
                 return false;
             }
             config.link.mtu = static_cast<uint16_t>(n);
             return true;
         }},
        {"connection-interval-ms",
         [](PeerConfig& config, const std::string& value) {
             float ms = 0;
             // The value is in milliseconds and is compared in microseconds against
             // LinkParameters' bounds. The negated form also rejects NaN, for which both
             // comparisons are false.
             if (!ParseFloat(value, ms) ||
                 !(ms * 1000.0f >= LinkParameters::kMinimumIntervalUsec &&
                   ms * 1000.0f <= LinkParameters::kMaximumIntervalUsec)) {
                 return false;
             }
             // Adding 0.5 rounds to the nearest microsecond before truncation, so 7.5 ms gives
             // 7500 and 30 ms gives 30000.
             config.link.connectionIntervalUsec = static_cast<uint64_t>(ms * 1000.0f + 0.5f);
             return true;
         }},
        {"eatt-channels",
         [](PeerConfig& config, const std::string& value) {
             long long n = 0;
             if (!ParseInteger(value, 1, LinkParameters::kMaximumBearers, n)) {
                 return false;
             }
             config.link.eattChannels = static_cast<uint8_t>(n);
             return true;
         }},
        {"channels", SetChannels},
        {"channel-types", SetChannelTypes},
        {"scales", SetScales},
        {"filters", SetFilters},
        {"frames-per-notification", IntegerSetter(&AmplifierConfig::framesPerNotification, 1, 64)},
        {"sampling-rate", IntegerSetter(&AmplifierConfig::samplingRate, 1, 65535)},
        {"counter-start", IntegerSetter(&AmplifierConfig::counterStart, 1, 8388607)},
        {"battery", IntegerSetter(&AmplifierConfig::battery, 0, 255)},
        {"model-number", TextSetter(&AmplifierConfig::modelNumber)},
        {"serial-number", TextSetter(&AmplifierConfig::serialNumber)},
        {"firmware-revision", TextSetter(&AmplifierConfig::firmwareRevision)},
        {"hardware-revision", TextSetter(&AmplifierConfig::hardwareRevision)},
        {"manufacturer-name", TextSetter(&AmplifierConfig::manufacturerName)},
        {"image-version",
         [](PeerConfig& config, const std::string& value) {
             config.amplifier.firmware.imageVersion = value;
             // The text is kept even when ParseImageVersion cannot read it; the return value only
             // reports whether it could.
             return ParseImageVersion(value).has_value();
         }},
        {"image-slot-size", FirmwareSetter(&FirmwareConfig::slotSize, 64, 16 * 1024 * 1024)},
        {"boot-delay-ms", FirmwareSetter(&FirmwareConfig::bootDelayMs, 0, 60000)},
        {"bytes-per-sample", IntegerSetter(&AmplifierConfig::nusBytesPerSample, 3, 4)},
        {"byte-order",
         [](PeerConfig& config, const std::string& value) {
             // Any value other than "little" sets big-endian before the check decides whether the
             // value was valid.
             config.amplifier.nusLittleEndian = value == "little";
             return value == "little" || value == "big";
         }},
        {"connect-failures",
         [](PeerConfig& config, const std::string& value) {
             long long n = 0;
             if (!ParseInteger(value, 0, 1000000, n)) {
                 return false;
             }
             config.amplifier.faults.connectFailures = static_cast<uint32_t>(n);
             return true;
         }},
        {"connect-error",
         [](PeerConfig& config, const std::string& value) {
             config.amplifier.faults.connectErrorName = value;
             // Accepted only if the text contains a dot, as a D-Bus error name does.
             return value.find('.') != std::string::npos;
         }},
        {"connect-error-message",
         [](PeerConfig& config, const std::string& value) {
             config.amplifier.faults.connectErrorMessage = value;
             return true;
         }},
        {"services-never-resolve",
         [](PeerConfig& config, const std::string& value) {
             return ParseBool(value, config.amplifier.faults.servicesNeverResolve);
         }},
        {"services-resolved-first",
         [](PeerConfig& config, const std::string& value) {
             return ParseBool(value, config.amplifier.faults.resolvedBeforeObjects);
         }},
        {"config-record-limit", RecordFaultSetter(&RecordFaults::recordLimit, 65535)},
        {"channel-record-limit", RecordFaultSetter(&RecordFaults::channelLimit, 65535)},
        {"payload-record-limit", RecordFaultSetter(&RecordFaults::payloadLimit, 65535)},
        {"filter-record-limit", RecordFaultSetter(&RecordFaults::filterLimit, 65535)},
        {"amplifier-config", SetAmplifierValue},
        {"amplifier-config-length",
         RecordFaultSetter(&RecordFaults::amplifierLength, kMaxValueLength)},
        {"channel-record-length", RecordFaultSetter(&RecordFaults::channelLength, kMaxValueLength)},
        {"payload-record-length", RecordFaultSetter(&RecordFaults::payloadLength, kMaxValueLength)},
        {"filter-record-length", RecordFaultSetter(&RecordFaults::filterLength, kMaxValueLength)},
        {"reported-channel-count", ReportedCountSetter(&RecordFaults::channelCount)},
        {"reported-channel-config-count", ReportedCountSetter(&RecordFaults::channelConfigCount)},
        {"reported-payload-config-count", ReportedCountSetter(&RecordFaults::payloadConfigCount)},
        {"reported-filter-config-count", ReportedCountSetter(&RecordFaults::filterConfigCount)},
        {"payload-record-channels", SetPayloadRecordChannels},
        {"missing-characteristics",
         [](PeerConfig& config, const std::string& value) {
             // Replaces the list. Empty items from stray commas are skipped, and UUIDs are stored
             // lower-cased.
             config.amplifier.faults.missingCharacteristics.clear();
             for (auto uuid : SplitList(value)) {
                 if (uuid.empty()) {
                     continue;
                 }
                 for (char& c : uuid) {
                     c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 }
                 config.amplifier.faults.missingCharacteristics.push_back(uuid);
             }
             return true;
         }},
        {"offer-both-services",
         [](PeerConfig& config, const std::string& value) {
             return ParseBool(value, config.amplifier.faults.offerBothServices);
         }},
    };
    return setters;
}

}  // namespace

// Looks the key up and runs its setter. An unknown key leaves config untouched. A setter that
// returns false may already have written the value, so config can hold the rejected text; error
// then names both the value and the key.
bool ApplyPeerSetting(PeerConfig& config, const std::string& key, const std::string& value,
                      std::string& error) {
    const auto& setters = Setters();
    const auto it = setters.find(key);
    if (it == setters.end()) {
        error = "unknown setting '" + key + "'";
        return false;
    }
    if (!it->second(config, value)) {
        error = "invalid value '" + value + "' for '" + key + "'";
        return false;
    }
    return true;
}

// Checks an amplifier as a whole: a non-empty Key, 1 to 255 channels, a sample notification that
// fits one link packet, and filters that name existing channels. It stops at the first failure and
// describes it in error.
bool ValidateAmplifier(const PeerConfig& config, std::string& error) {
    const AmplifierConfig& amplifier = config.amplifier;
    if (config.Key().empty()) {
        error = "an amplifier needs a name (its serial number)";
        return false;
    }
    if (amplifier.channels.empty() ||
        amplifier.channels.size() > static_cast<size_t>(kMaxChannels)) {
        error = "an amplifier has 1 to " + std::to_string(kMaxChannels) + " channels";
        return false;
    }
    // One notification must fit one packet of the link (and an attribute
    // value of at most 512 bytes).
    size_t slots = 0;
    // Each channel takes one slot per frame, except a legacy counter channel, which takes one per
    // notification. The legacy default of eight EEG channels and a counter at four frames gives
    // 8*4 + 1 = 33 slots.
    for (const auto& channel : amplifier.channels) {
        slots += channel.type == 5 && amplifier.generation == Generation::Legacy
                     ? 1
                     : amplifier.framesPerNotification;
    }
    // Legacy samples are 3 bytes and the NUS width follows bytes-per-sample, so the default legacy
    // amplifier needs 33 * 3 = 99 bytes and the default NUS one 1 * 1 * 3 = 3.
    const size_t width =
        amplifier.generation == Generation::Legacy ? 3 : amplifier.nusBytesPerSample;
    const size_t limit = std::min<size_t>(kMaxValueLength, config.link.PacketPayload());
    if (slots * width > limit) {
        error = "one notification would carry " + std::to_string(slots * width) +
                " bytes (at most " + std::to_string(limit) + " at MTU " +
                std::to_string(config.link.mtu) + ")";
        return false;
    }
    // Channel ids are 1-based, so an id of 0 or above the channel count names no channel; with
    // nine channels, ids 1 to 9 pass.
    for (const auto& filter : amplifier.filters) {
        if (filter.channelId == 0 || filter.channelId > amplifier.channels.size()) {
            error = "a filter names channel " + std::to_string(filter.channelId) +
                    ", which does not exist";
            return false;
        }
    }
    return true;
}

// The help text for the setting keys, as a raw string literal. Its defaults and ranges are written
// out by hand, so they must change together with the initializers and parser bounds they describe.
const char* PeerSettingsHelp() {
    return R"(  generation=legacy|nus        protocol generation (default legacy)
  name=TEXT                    advertised name (an amplifier's serial number)
  alias=TEXT                   alias (a device without name shows its address)
  address=XX:XX:XX:XX:XX:XX    Bluetooth address (default derived from the name)
  address-type=public|random
  remembered=yes|no            in BlueZ's tree from the start (default no)
  paired=yes|no, trusted=yes|no
  powered=yes|no               switched on, advertising (default yes)
  connectable=yes|no           advertises as connectable (default yes; the tag no)
  rssi=-127..20, tx-power=N    signal strength and advertised TX power
  mtu=23..517                  ATT MTU of a connection (default 247)
  connection-interval-ms=MS    connection interval, 7.5..4000 (default 30)
  eatt-channels=1..3           ATT bearers (default 1; more: EATT, requests side
                               by side and notifications reordered)
  channels=N                   channel count, 1..255 (legacy keeps its counter last;
                               hosts accept at most 62)
  channel-types=T,T,...        channel type codes (5 = sample counter)
  scales=S,S,...               per-channel scale factors
  filters=ID[:HEX],...|none    filter records (14 bytes of filter data in hex)
  frames-per-notification=N    frames in one sample notification (1..64)
  sampling-rate=HZ             samples per second and channel
  counter-start=N              counter of a stream's first notification (1..8388607)
  battery=PERCENT              battery level (2A19)
  model-number=, serial-number=, firmware-revision=, hardware-revision=,
  manufacturer-name=           Device Information strings (any length)
  image-version=A.B.C[.D]      version of the firmware image in slot 0 (default 2.4.1)
  image-slot-size=BYTES        size of each image slot (default 483328)
  boot-delay-ms=MS             silence after an SMP reset before advertising (default 1000)
  bytes-per-sample=3|4, byte-order=big|little   NUS-generation sample format
  connect-failures=N           the next N Connect calls fail with
  connect-error=NAME, connect-error-message=TEXT
  services-never-resolve=yes   ServicesResolved never becomes true
  services-resolved-first=yes  ServicesResolved before the GATT objects appear
  config-record-limit=K        configuration bursts stop after K records (-1: all)
  channel-record-limit=K, payload-record-limit=K, filter-record-limit=K
                               the same for one kind of record only
  amplifier-config=HEX|model   raw amplifier configuration served (default model)
  amplifier-config-length=K    the amplifier configuration cut to K bytes (-1: whole)
  channel-record-length=K, payload-record-length=K, filter-record-length=K
                               each record of that kind cut to K bytes (-1: whole)
  reported-channel-count=N, reported-channel-config-count=N,
  reported-payload-config-count=N, reported-filter-config-count=N
                               counts the amplifier configuration reports
                               instead of the model's (-1: the model's)
  payload-record-channels=SLOT:ID,...|none   payload records naming channel ID
                               for the slot at position SLOT of the layout
  missing-characteristics=UUID,...   characteristics left out of the database
  offer-both-services=yes      the data service and the UART service together
)";
}

}  // namespace QeltSim
