#pragma once

// Digit values of the descriptor's single-byte characters, independent of the C locale.
namespace package {

// 0 to 9 for '0' to '9', else -1.
inline int DecimalDigitValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// 0 to 15 for '0' to '9', 'a' to 'f' and 'A' to 'F', else -1.
inline int HexDigitValue(char c) {
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return DecimalDigitValue(c);
}

}  // namespace package
