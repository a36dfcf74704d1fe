/*
 * Makes text showable: each control byte and DEL becomes a backslash, x and two lowercase hex
 * digits, and every other byte passes through unchanged.
 */
#include <string>
#include <string_view>

#include "package/Package.h"

namespace package {

std::string EscapeControlBytes(std::string_view text) {
    constexpr char Digits[] = "0123456789abcdef";
    constexpr unsigned char Delete = 0x7F;
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == Delete) {
            shown += "\\x";
            // High nibble, then low: byte 27 gives digits 1 and b, so "\x1b".
            shown += Digits[byte >> 4];
            shown += Digits[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace package
