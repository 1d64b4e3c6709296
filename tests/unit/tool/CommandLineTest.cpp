// The command line: options and positional arguments, numbers, hex bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Arguments.h"
#include "Failure.h"
#include "Hex.h"

using namespace QeltTool;

namespace {

// Each accepted option names its long form and whether it takes a value. seconds takes one, edf
// and help are flags, and -h is accepted as help.
const std::vector<OptionSpec> kAccepted = {{"seconds", true}, {"edf", false}, {"help", false}};

// Options may stand before, between or after positionals; a bare -- ends option parsing, so the
// later --edf stays a positional.
TEST(ArgumentsTest, SplitsOptionsFromPositionalsWhereverTheyStand) {
    const Arguments arguments({"AB-1234.56.78", "--seconds", "5", "--edf", "x", "--", "--edf"},
                              kAccepted);
    EXPECT_EQ(arguments.Positionals(), (std::vector<std::string>{"AB-1234.56.78", "x", "--edf"}));
    EXPECT_EQ(arguments.Value("seconds"), "5");
    EXPECT_TRUE(arguments.Flag("edf"));
    EXPECT_FALSE(arguments.Flag("help"));
    // Number reads the option's value and checks it against the inclusive range 1 to 10.
    EXPECT_EQ(arguments.Number("seconds", 1, 10), 5u);
    // A value may also be joined to its option with =.
    EXPECT_EQ(Arguments({"--seconds=7", "-h"}, kAccepted).Value("seconds"), "7");
    EXPECT_TRUE(Arguments({"-h"}, kAccepted).Flag("help"));
    // A lone dash is an argument (standard input, say), not an option.
    EXPECT_EQ(Arguments({"-"}, kAccepted).Positionals(), (std::vector<std::string>{"-"}));
}

TEST(ArgumentsTest, RejectsMistakesWithAMessageNamingThem) {
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--out", "x"}, "unknown option '--out'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--seconds"}, "option '--seconds' needs a value"},
        {{"--edf=1"}, "option '--edf' takes no value"},
        {{"--edf", "--edf"}, "option '--edf' is given more than once"},
    };
    // The constructor throws UsageError with a message naming the offending word; reaching
    // ADD_FAILURE means the words were accepted.
    for (const Case& c : cases) {
        try {
            Arguments(c.words, kAccepted);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // Required(index, name) returns the positional at a zero-based index and throws when there are
    // too few; AllowAtMost throws when more positionals are given than allowed.
    const Arguments two({"a", "b"}, kAccepted);
    EXPECT_EQ(two.Required(1, "B"), "b");
    EXPECT_THROW(two.Required(2, "C"), UsageError);
    EXPECT_THROW(two.AllowAtMost(1), UsageError);
    EXPECT_NO_THROW(two.AllowAtMost(2));
}

// ParseNumber takes decimal or 0x-prefixed hex. It rejects signs, fractions, spaces, empty text, a
// prefix without digits, values above the maximum and values too large to parse, all with one
// message naming the argument and its range.
TEST(ArgumentsTest, NumbersAreWholeAndWithinTheirRange) {
    EXPECT_EQ(ParseNumber("0", "N", 0, 255), 0u);
    EXPECT_EQ(ParseNumber("255", "N", 0, 255), 255u);
    EXPECT_EQ(ParseNumber("0x1F", "N", 0, 255), 31u);
    for (const char* bad :
         {"", "256", "-1", "1.5", "abc", "0x", "0xg", " 1", "99999999999999999999"}) {
        try {
            ParseNumber(bad, "COMMAND", 0, 255);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), "COMMAND must be a whole number from 0 to 255, not '" +
                                        std::string(bad) + "'");
        }
    }
}

TEST(HexTest, ReadsPairsOfDigitsWithOptionalSeparators) {
    const std::vector<uint8_t> expected = {0x01, 0xab, 0xff};
    // Separators may be spaces, colons or dashes, and digits may be of either case, with an
    // optional 0x prefix.
    for (const char* text : {"01abff", "01ABFF", "0x01abff", "01 ab ff", "01:ab:ff", "01-AB-ff"}) {
        EXPECT_EQ(ParseHex(text, "HEX"), expected) << text;
    }
    EXPECT_TRUE(ParseHex("", "HEX").empty());
    // FormatHex writes lower-case pairs, with an optional separator between bytes.
    EXPECT_EQ(FormatHex(expected.data(), expected.size()), "01abff");
    EXPECT_EQ(FormatHex(expected.data(), expected.size(), ' '), "01 ab ff");
}

TEST(HexTest, RejectsAnythingElseSayingWhere) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Positions count from 1. An odd digit count or a separator splitting a pair reports the
    // two-digit rule, while a leading separator is reported as a bad character.
    const Case cases[] = {
        {"0g", "HEX is not hex: 'g' at position 2 of '0g'"},
        {"zz", "HEX is not hex: 'z' at position 1 of 'zz'"},
        {"012", "HEX is not hex: every byte needs two digits in '012'"},
        {"0 12", "HEX is not hex: every byte needs two digits in '0 12'"},
        {" 01", "HEX is not hex: ' ' at position 1 of ' 01'"},
    };
    for (const Case& c : cases) {
        try {
            ParseHex(c.text, "HEX");
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace
