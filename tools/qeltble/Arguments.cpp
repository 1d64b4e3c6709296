// Parsing of a subcommand's words into options and positional arguments.
#include "Arguments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "Failure.h"

namespace QeltTool {

namespace {

// Linear search by name; null when `name` is not among the accepted options.
const OptionSpec* Find(const std::vector<OptionSpec>& accepted, const std::string& name) {
    const auto found = std::find_if(accepted.begin(), accepted.end(),
                                    [&](const OptionSpec& spec) { return spec.name == name; });
    return found == accepted.end() ? nullptr : &*found;
}

}  // namespace

Arguments::Arguments(const std::vector<std::string>& words,
                     const std::vector<OptionSpec>& accepted) {
    // Set by `--`; every later word is positional, even one starting with a dash.
    bool onlyPositionals = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone `-` and any word not starting with a dash are positional.
        if (onlyPositionals || word.size() < 2 || word[0] != '-') {
            positionals_.push_back(word);
            continue;
        }
        if (word == "--") {
            onlyPositionals = true;
            continue;
        }
        // Strips two dashes from `--name` and one from `-x`; `-h` is the only single-dash option
        // and becomes `help`.
        std::string name = word == "-h" ? "help" : word.substr(word[1] == '-' ? 2 : 1);
        std::optional<std::string> inlineValue;
        // Splits `name=value`; `--out=` gives an empty value, which still counts as given.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        // Single-dash words other than `-h`, such as `-v` or `-h=1`, get no spec and are rejected
        // as unknown.
        const OptionSpec* spec = word[1] == '-' || word == "-h" ? Find(accepted, name) : nullptr;
        if (spec == nullptr) {
            throw UsageError("unknown option '" + word + "'");
        }
        // A repeated option is rejected whether it is a flag or takes a value.
        if (flags_.count(name) != 0 || values_.count(name) != 0) {
            throw UsageError("option '--" + name + "' is given more than once");
        }
        if (!spec->takesValue) {
            if (inlineValue) {
                throw UsageError("option '--" + name + "' takes no value");
            }
            flags_.insert(name);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) {
                throw UsageError("option '--" + name + "' needs a value");
            }
            // The next word is taken as the value even if it starts with dashes: `--out --help`
            // sets `out` to `--help`.
            inlineValue = words[++i];
        }
        values_[name] = *inlineValue;
    }
}

std::optional<std::string> Arguments::Value(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Returns a reference into the positional list, valid as long as this Arguments object exists.
const std::string& Arguments::Required(std::size_t index, const std::string& what) const {
    if (index >= positionals_.size()) {
        throw UsageError("missing " + what);
    }
    return positionals_[index];
}

void Arguments::AllowAtMost(std::size_t count) const {
    if (positionals_.size() > count) {
        // Names the first surplus word, the one at position `count`.
        throw UsageError("unexpected argument '" + positionals_[count] + "'");
    }
}

std::optional<uint64_t> Arguments::Number(const std::string& name, uint64_t min,
                                          uint64_t max) const {
    const auto value = Value(name);
    if (!value) {
        return std::nullopt;
    }
    // The option is named with its dashes in the error message.
    return ParseNumber(*value, "--" + name, min, max);
}

uint64_t ParseNumber(const std::string& text, const std::string& what, uint64_t min, uint64_t max) {
    // `0x` alone is too short to be hex, so it is checked as decimal and rejected because of the
    // `x`.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Only digits are allowed, so signs, spaces and empty text are rejected before strtoull, which
    // would accept some of them.
    const bool wellFormed =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                       : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    // errno is cleared first, so ERANGE can only come from this call, for numbers beyond 64 bits.
    errno = 0;
    const unsigned long long number =
        wellFormed ? std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
    if (!wellFormed || errno == ERANGE || number < min || number > max) {
        throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    }
    // For example, `0x1F` gives 31, which passes when `min` is at most 31 and `max` at least 31.
    return number;
}

}  // namespace QeltTool
