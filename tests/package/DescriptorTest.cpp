/*
 * Checks ParseDescriptor against a table of cases, each naming a byte string and either the four
 * fields it must read as or the exact text its PackageError must carry. One parameterized test,
 * ReadsAsExpected, takes every case: with error text set it requires the parse to throw and
 * compares what(), otherwise it parses and compares field by field. Four instantiations group the
 * cases by rule: line ends and end of file, the OUI line, the model line and the version lines.
 * Each test is named from its case's name through the trailing lambda.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "package/Package.h"

namespace {

using package::Descriptor;
using package::PackageError;
using package::ParseDescriptor;

// One descriptor's bytes and what they must read as: the fields, or the error text.
struct DescriptorCase {
    // Becomes the test's name suffix through the name lambda, so it must be made of letters,
    // digits and underscores and be unique within its instantiation.
    std::string name;
    // Raw bytes handed to ParseDescriptor unchanged, so CR, LF, byte 26 and high bytes can be set
    // exactly where a rule needs them.
    std::string bytes;
    // Read only when error is empty; the error cases pass {} here.
    Descriptor expected;
    std::string error;  // empty when the descriptor must read
};

// Google Test prints a parameter through this in its messages; printing only the name keeps the
// control bytes of the descriptor out of the output.
void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a Descriptor in field order Oui, ModelName, HwVersion, SwVersion, each version as major
// then minor; for example "0A1B2C", "STB-7100", "01.12", "02.05" read as Fields({10, 27, 44},
// "STB-7100", {1, 12}, {2, 5}), since 0x0A is 10, 0x1B is 27 and 0x2C is 44.
Descriptor Fields(std::array<std::int32_t, 3> oui, std::string model,
                  std::array<std::int32_t, 2> hw, std::array<std::int32_t, 2> sw) {
    return Descriptor{oui, std::move(model), hw, sw};
}

// The reading of the plain four-line descriptor, shared by the line rules whose bytes differ only
// in their line ends.
const Descriptor Typical = Fields({10, 27, 44}, "STB-7100", {1, 12}, {2, 5});

class DescriptorRules : public testing::TestWithParam<DescriptorCase> {};

// One test body serves all four instantiations; the case alone decides which path it takes.
TEST_P(DescriptorRules, ReadsAsExpected) {
    const DescriptorCase& c = GetParam();
    if (!c.error.empty()) {
        try {
            ParseDescriptor(c.bytes);
            // Reached only when ParseDescriptor returned; FAIL also leaves the function. An
            // exception other than PackageError is not caught and Google Test reports it as thrown
            // from the test.
            FAIL() << "expected the error \"" << c.error << "\"";
        } catch (const PackageError& e) {
            // Compares the whole text, so any change in the parser's wording has to be made in
            // these cases too.
            EXPECT_EQ(e.what(), c.error);
        }
        return;
    }
    // Not guarded: a PackageError here fails the test as an exception thrown from its body.
    const Descriptor d = ParseDescriptor(c.bytes);
    // Each field gets its own check, so a failure names the field that differs.
    EXPECT_EQ(d.Oui, c.expected.Oui);
    EXPECT_EQ(d.ModelName, c.expected.ModelName);
    EXPECT_EQ(d.HwVersion, c.expected.HwVersion);
    EXPECT_EQ(d.SwVersion, c.expected.SwVersion);
}

const std::string EmptyField = "'' is not a valid integer value";

// Line ends, end of file, missing lines.
INSTANTIATE_TEST_SUITE_P(
    LineRules, DescriptorRules,
    testing::Values(
        DescriptorCase{"CrLf", "0A1B2C\r\nSTB-7100\r\n01.12\r\n02.05\r\n", Typical, ""},
        DescriptorCase{"CrAlone", "0A1B2C\rSTB-7100\r01.12\r02.05\r", Typical, ""},
        DescriptorCase{"NoEndAfterLastLine", "0A1B2C\r\nSTB-7100\r\n01.12\r\n02.05", Typical, ""},
        DescriptorCase{"LinesAfterFourthIgnored",
                       "0A1B2C\r\nSTB-7100\r\n01.12\r\n02.05\r\nrubbish\r\n\x1a", Typical, ""},
        // Only the one LF right after a CR belongs to the line end; a second is text.
        DescriptorCase{"SecondLfIsText", "0A1B2C\r\n\nSTB-7100\r\n01.12\r\n02.05\r\n",
                       Fields({10, 27, 44}, "\nSTB-7100", {1, 12}, {2, 5}), ""},
        DescriptorCase{"CrCrIsEmptyLine", "0A1B2C\r\r\n01.12\r\n02.05\r\n",
                       Fields({10, 27, 44}, "", {1, 12}, {2, 5}), ""},
        // Bare LFs: one line, so both version lines are missing.
        DescriptorCase{"BareLfIsOneLine", "0A1B2C\nSTB-7100\n01.12\n02.05\n", {}, EmptyField},
        // Byte 26 inside line 4 cuts the minor number to "0".
        DescriptorCase{"Byte26EndsFile",
                       "0A1B2C\r\nSTB-7100\r\n01.12\r\n02.0\x1a"
                       "5\r\n",
                       Fields({10, 27, 44}, "STB-7100", {1, 12}, {2, 0}), ""},
        DescriptorCase{
            "Byte26BeforeLastLine", "0A1B2C\r\nSTB-7100\r\n01.12\x1a\r\n02.05\r\n", {}, EmptyField},
        DescriptorCase{"OnlyThreeLines", "0A1B2C\r\nSTB-7100\r\n01.12\r\n", {}, EmptyField},
        DescriptorCase{"Empty", "", {}, EmptyField}),
    [](const auto& info) { return info.param.name; });

// Line 1: the OUI pairs.
INSTANTIATE_TEST_SUITE_P(
    OuiLine, DescriptorRules,
    testing::Values(
        DescriptorCase{"LowerCase", "0a1b2c\r\nM\r\n01.12\r\n02.05",
                       Fields({10, 27, 44}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"MixedCaseFull", "fFA0Ff\r\nM\r\n01.12\r\n02.05",
                       Fields({255, 160, 255}, "M", {1, 12}, {2, 5}), ""},
        // The three bytes of a UTF-8 byte-order mark are text: pairs EF BB, BF '0', 'A' '1'.
        DescriptorCase{"ByteOrderMark",
                       "\xEF\xBB\xBF"
                       "0A1B2C\r\nM\r\n01.12\r\n02.05",
                       Fields({0, 0, 161}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"ShortLineOddLength", "0A1\r\nM\r\n01.12\r\n02.05",
                       Fields({10, 1, 0}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"ShortLineOnePair", "0A\r\nM\r\n01.12\r\n02.05",
                       Fields({10, 0, 0}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"EmptyLine", "\r\nM\r\n01.12\r\n02.05",
                       Fields({0, 0, 0}, "M", {1, 12}, {2, 5}), ""},
        // A pair that is not all hexadecimal digits gives 0 and leaves its neighbours alone.
        DescriptorCase{"NonHexPairs", "0G0x-1\r\nM\r\n01.12\r\n02.05",
                       Fields({0, 0, 0}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"BlankInPair", " A1B2C\r\nM\r\n01.12\r\n02.05",
                       Fields({0, 27, 44}, "M", {1, 12}, {2, 5}), ""},
        DescriptorCase{"TextAfterSixth", "0A1B2Cxyz\r\nM\r\n01.12\r\n02.05",
                       Fields({10, 27, 44}, "M", {1, 12}, {2, 5}), ""}),
    [](const auto& info) { return info.param.name; });

// Line 2: the model text.
INSTANTIATE_TEST_SUITE_P(
    ModelLine, DescriptorRules,
    testing::Values(DescriptorCase{"BlanksKept", "0A1B2C\r\n  STB 7  \r\n01.12\r\n02.05",
                                   Fields({10, 27, 44}, "  STB 7  ", {1, 12}, {2, 5}), ""},
                    DescriptorCase{"TabsAndHighBytesKept", "0A1B2C\r\n\tM\xE9\r\n01.12\r\n02.05",
                                   Fields({10, 27, 44}, "\tM\xE9", {1, 12}, {2, 5}), ""}),
    [](const auto& info) { return info.param.name; });

// Lines 3 and 4: positions 1-2 and 4-5 through the strict conversion.
INSTANTIATE_TEST_SUITE_P(
    VersionLines, DescriptorRules,
    testing::Values(DescriptorCase{"LeadingZeros", "0A1B2C\r\nM\r\n01.05\r\n00.00",
                                   Fields({10, 27, 44}, "M", {1, 5}, {0, 0}), ""},
                    DescriptorCase{"ThirdPositionNotExamined", "0A1B2C\r\nM\r\n01x12\r\n02 05",
                                   Fields({10, 27, 44}, "M", {1, 12}, {2, 5}), ""},
                    DescriptorCase{"TextAfterFifthIgnored", "0A1B2C\r\nM\r\n01.1299\r\n02.05 beta",
                                   Fields({10, 27, 44}, "M", {1, 12}, {2, 5}), ""},
                    DescriptorCase{"BlankDigitSignDigitHex", "0A1B2C\r\nM\r\n 1.-2\r\n$A.x5",
                                   Fields({10, 27, 44}, "M", {1, -2}, {10, 5}), ""},
                    DescriptorCase{"ShortMinor", "0A1B2C\r\nM\r\n01.1\r\n02.05",
                                   Fields({10, 27, 44}, "M", {1, 1}, {2, 5}), ""},
                    DescriptorCase{"SingleDigitMajor",
                                   "0A1B2C\r\nM\r\n01.12\r\n1.05",
                                   {},
                                   "'1.' is not a valid integer value"},
                    DescriptorCase{"TabInField",
                                   "0A1B2C\r\nM\r\n\t1.12\r\n02.05",
                                   {},
                                   "'\t1' is not a valid integer value"},
                    DescriptorCase{"TrailingBlank",
                                   "0A1B2C\r\nM\r\n01.12\r\n02.5 ",
                                   {},
                                   "'5 ' is not a valid integer value"},
                    DescriptorCase{"NoMinor", "0A1B2C\r\nM\r\n01.12\r\n02", {}, EmptyField},
                    // The hardware line is converted first, major before minor.
                    DescriptorCase{"FirstFaultReported",
                                   "0A1B2C\r\nM\r\nab.cd\r\nef.gh",
                                   {},
                                   "'ab' is not a valid integer value"},
                    DescriptorCase{"MinorFaultReported",
                                   "0A1B2C\r\nM\r\n01.cd\r\nef.gh",
                                   {},
                                   "'cd' is not a valid integer value"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
