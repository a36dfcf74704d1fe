#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "package/Package.h"
#include "package/TextDigits.h"

namespace package {

namespace {

[[noreturn]] void RefuseInteger(std::string_view text) {
    // The field is quoted exactly as it stood; whoever prints it makes its control bytes harmless.
    throw PackageError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

// Accepted forms, after any leading blanks:
//   [+|-] decimal digits
//   $ | x | X | 0x | 0X, then hexadecimal digits (either case)
// and nothing after the digits. A value outside the signed 32-bit range is refused like any
// other bad text; a hexadecimal value counts as positive, so it may not exceed 7FFFFFFF.
std::int32_t StrToInt(std::string_view text) {
    std::string_view rest = text;
    // Only the blank itself is skipped: a tab in a version field is a fault in the descriptor.
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        RefuseInteger(text);
    }

    bool hex = false;
    bool negative = false;
    if (rest.front() == '$' || rest.front() == 'x' || rest.front() == 'X') {
        hex = true;
        rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        hex = true;
        rest.remove_prefix(2);
    } else if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        RefuseInteger(text);
    }

    const std::int64_t base = hex ? 16 : 10;
    const std::int64_t limit = negative ? -std::int64_t{std::numeric_limits<std::int32_t>::min()}
                                        : std::int64_t{std::numeric_limits<std::int32_t>::max()};
    std::int64_t value = 0;
    for (const char c : rest) {
        const int digit = hex ? HexDigitValue(c) : DecimalDigitValue(c);
        if (digit < 0) {
            RefuseInteger(text);
        }
        value = value * base + digit;
        // Checked at every digit, so that any number of leading zeros is fine and the running
        // value never grows past what an int64 holds.
        if (value > limit) {
            RefuseInteger(text);
        }
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace package
