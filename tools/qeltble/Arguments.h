// The words of one subcommand's command line: options (`--name value`,
// `--name=value` or a bare `--flag`, anywhere among the words), positional
// arguments, and `--` after which every word is positional. Every mistake is
// a UsageError whose message says what was wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace QeltTool {

struct OptionSpec {
    std::string name;  // without the leading dashes
    bool takesValue = false;
};

class Arguments {
public:
    // Parses `words` (the words after the subcommand's name); only the options
    // in `accepted` are allowed, and `-h` stands for `--help`.
    Arguments(const std::vector<std::string>& words, const std::vector<OptionSpec>& accepted);

    bool Flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::optional<std::string> Value(const std::string& name) const;
    const std::vector<std::string>& Positionals() const { return positionals_; }

    // Positional `index`, or a UsageError saying that `what` is missing.
    const std::string& Required(std::size_t index, const std::string& what) const;
    // A UsageError when more than `count` positional arguments were given.
    void AllowAtMost(std::size_t count) const;
    // The value of option `name` as a whole number from `min` to `max`, or
    // nothing when the option was not given.
    std::optional<uint64_t> Number(const std::string& name, uint64_t min, uint64_t max) const;

private:
    std::vector<std::string> positionals_;
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

// `text` as a whole number from `min` to `max`, decimal or with a 0x prefix
// hexadecimal; `what` names it in the UsageError otherwise.
uint64_t ParseNumber(const std::string& text, const std::string& what, uint64_t min, uint64_t max);

}  // namespace QeltTool
