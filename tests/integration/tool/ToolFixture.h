// What the tests of the qeltble command share: the simulator with one
// amplifier of each generation and BlueZ's delays kept short, a fresh home
// and working directory, and counting the lines of the command's output
// that match a pattern.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Simulator.h"
#include "TemporaryHome.h"
#include "ToolProcess.h"

namespace QeltToolTest {

using namespace std::chrono_literals;

inline constexpr const char* kLegacySerial = "AB-1234.56.78";
inline constexpr const char* kNusSerial = "CD-2345.67.89";

inline std::vector<std::string> SimOptions(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--no-default-devices",
                                        "--scan-interval-ms",
                                        "100",
                                        "--disconnect-delay-ms",
                                        "20",
                                        "--amplifier",
                                        std::string(kLegacySerial) + ":legacy",
                                        "--amplifier",
                                        std::string(kNusSerial) + ":nus"};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// The names in a directory.
inline std::vector<std::string> Names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How many lines of `text` match `pattern` whole.
inline long MatchingLines(const std::string& text, const std::regex& pattern) {
    long count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        count += std::regex_match(line, pattern) ? 1 : 0;
    }
    return count;
}

class ToolTest : public ::testing::Test {
protected:
    // The home directory doubles as the place for the test's files.
    const std::filesystem::path& Directory() const { return home_.Path(); }
    std::string File(const std::string& name) const { return (home_.Path() / name).string(); }

    QeltTest::TemporaryHome home_;
};

// With the simulator running before each test.
class ToolSimTest : public ToolTest {
protected:
    void SetUp() override { sim_ = std::make_unique<QeltTest::Simulator>(SimOptions()); }
    void TearDown() override { sim_.reset(); }

    std::unique_ptr<QeltTest::Simulator> sim_;
};

}  // namespace QeltToolTest
