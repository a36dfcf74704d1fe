#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "package/Package.h"

namespace {

using package::PackageError;
using package::StrToInt;

struct Accepted {
    std::string_view text;
    std::int32_t value;
};

void PrintTo(const Accepted& a, std::ostream* os) {
    *os << '"' << a.text << '"';
}

class StrToIntAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, Converts) {
    EXPECT_EQ(StrToInt(GetParam().text), GetParam().value) << "text '" << GetParam().text << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StrToIntAccepts,
    testing::Values(Accepted{"0", 0}, Accepted{"07", 7}, Accepted{"12", 12}, Accepted{"+7", 7},
                    Accepted{"-7", -7}, Accepted{"-0", 0}, Accepted{" 5", 5},
                    Accepted{"   -12", -12}, Accepted{"$1F", 31}, Accepted{"$a", 10},
                    Accepted{"x1f", 31}, Accepted{"X1F", 31}, Accepted{"0x10", 16},
                    Accepted{"0X10", 16}, Accepted{" $ff", 255}, Accepted{"$00000000001", 1},
                    Accepted{"0000000000000000000042", 42}, Accepted{"2147483647", 2147483647},
                    Accepted{"-2147483648", INT32_MIN}, Accepted{"$7FFFFFFF", 2147483647}));

class StrToIntRefuses : public testing::TestWithParam<std::string_view> {};

// The message quotes the field exactly as it stood, leading blanks included.
TEST_P(StrToIntRefuses, NamesTheText) {
    const std::string text(GetParam());
    try {
        const std::int32_t value = StrToInt(text);
        FAIL() << "'" << text << "' converted to " << value;
    } catch (const PackageError& e) {
        EXPECT_EQ(e.Text(), "'" + text + "' is not a valid integer value");
    }
}

// A control byte in the field is quoted as it stood, and the error keeps the whole text, a zero
// byte included (what() ends at the first).
TEST(StrToIntRefusesControlBytes, QuotesThemWhole) {
    const struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        {"\t5", "'\t5' is not a valid integer value"},
        {std::string_view("1\0", 2), std::string("'1\0' is not a valid integer value", 33)},
        {std::string_view("\0\0", 2), std::string("'\0\0' is not a valid integer value", 33)},
        {"\x1b"
         "c",
         "'\x1b"
         "c' is not a valid integer value"},
        {"5\x7f", "'5\x7f' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        try {
            StrToInt(c.text);
            ADD_FAILURE() << "converted: " << c.message;
        } catch (const PackageError& e) {
            EXPECT_EQ(e.Text(), c.message);
            EXPECT_EQ(std::string(e.what()), c.message.substr(0, c.message.find('\0')));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, StrToIntRefuses,
                         testing::Values(
                             // Nothing to convert.
                             "", " ", "   ", "+", "-", "$", "x", "X", "0x", "0X", " $",
                             // Only the blank is skipped, and only before the number.
                             "5 ", " 5 ", "1 2", "- 5", "$ 5",
                             // Characters that belong to no form.
                             "1.", ".5", "1e3", "5x", "A", "0b1", "$g", "x1g", "1,000",
                             // A sign goes with decimal digits only, and only once.
                             "--1", "+-1", "-$1", "$-1", "0x-1", "+0x1", "-x1",
                             // Out of the signed 32-bit range.
                             "2147483648", "-2147483649", "$80000000", "0xFFFFFFFF",
                             "99999999999999999999999"));

}  // namespace
