// The two ways a command fails. A UsageError is a mistake on the command line
// (exit status 2, with a pointer to --help); a Failure is anything that went
// wrong while carrying the command out (exit status 1), often with the
// library's own error text.
#pragma once

#include <stdexcept>
#include <string>

namespace QeltTool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace QeltTool
