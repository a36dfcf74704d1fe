#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "package/Package.h"
#include "package/PackageConstants.h"
#include "package/RegularFile.h"
#include "package/TextDigits.h"

// install.inc, as the technician's package carries it:
//
//   line 1  0A1B2C     manufacturer OUI, three hexadecimal pairs
//   line 2  MODEL      model text, kept exactly, blanks included
//   line 3  01.12      hardware version: major at 1-2, minor at 4-5, position 3 is free
//   line 4  02.05      software version the package installs, same layout
//
// A line ends at CR, and one LF right after it belongs to that line end. A bare LF is text, so
// a file written with LF line ends reads as a single line. Byte 26 ends the file, lines after
// the fourth are never read, and a missing line is empty text.
namespace package {

namespace {

constexpr char CarriageReturn = 13;
constexpr char LineFeed = 10;
constexpr char EndOfFile = 26;

using Lines = std::array<std::string_view, DescriptorLines>;

Lines SplitLines(std::string_view bytes) {
    if (const std::size_t end = bytes.find(EndOfFile); end != std::string_view::npos) {
        bytes = bytes.substr(0, end);
    }
    Lines lines{};
    std::size_t pos = 0;
    for (std::string_view& line : lines) {
        if (pos >= bytes.size()) {
            break;
        }
        const std::size_t end = bytes.find(CarriageReturn, pos);
        if (end == std::string_view::npos) {
            line = bytes.substr(pos);
            break;
        }
        line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (pos < bytes.size() && bytes[pos] == LineFeed) {
            ++pos;
        }
    }
    return lines;
}

// Characters at 1-based positions first .. first+count-1, as many of them as the line has.
std::string_view Field(std::string_view line, std::size_t first, std::size_t count) {
    const std::size_t offset = first - 1;
    return offset < line.size() ? line.substr(offset, count) : std::string_view{};
}

// An OUI pair converts when each of its one or two characters is a hexadecimal digit; anything
// else, an empty pair included, is 0: a bad OUI pair never stops the descriptor from loading.
std::int32_t HexPair(std::string_view pair) {
    if (pair.empty()) {
        return 0;
    }
    std::int32_t value = 0;
    for (const char c : pair) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return 0;
        }
        value = value * 16 + digit;
    }
    return value;
}

std::array<std::int32_t, 2> Version(std::string_view line) {
    return {StrToInt(Field(line, 1, 2)), StrToInt(Field(line, 4, 2))};
}

// The runtime's wording for what went wrong with a file, as the technician knows it.
std::string IoErrorMessage(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:  // a folder on the way is missing or is a file
            return "File not found";
        case EACCES:
        case EPERM:
        case EISDIR:
            return "File access denied";
        case EMFILE:
        case ENFILE:
            return "Too many open files";
        case ENAMETOOLONG:
        case EINVAL:
            return "Invalid filename";
        case ENOSPC:
            return "Disk full";
        default:
            return "I/O error " + std::to_string(error);
    }
}

[[noreturn]] void RaiseIoError(int error) {
    throw PackageError(IoErrorMessage(error));
}

// Opens the descriptor when it is a regular file. A missing or unreadable one is named in the
// runtime's words; a named pipe, a device or a socket in its place is named for what it is.
void RequireOpen(const RegularFile& open, const std::filesystem::path& file) {
    if (!open.IsOpen()) {
        if (open.Error() != 0) {
            RaiseIoError(open.Error());
        }
        throw PackageError(file.filename().string() + " is not a regular file: it is " +
                           open.Kind());
    }
}

// Reads until byte 26, the end of the fourth line, the end of the file or DescriptorReadLimit,
// whichever comes first: the rest of the file is never read, so a stray large file named
// install.inc costs nothing and a read fault past the descriptor's text does not matter.
std::string ReadDescriptorText(RegularFile& file) {
    std::string text;
    std::array<char, 4096> chunk{};
    int lineEnds = 0;
    while (text.size() < DescriptorReadLimit) {
        const std::size_t wanted = std::min(chunk.size(), DescriptorReadLimit - text.size());
        const std::int64_t got = file.Read(chunk.data(), wanted);
        if (got < 0) {
            RaiseIoError(errno);
        }
        const auto count = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < count; ++i) {
            const char c = chunk[i];
            if (c == EndOfFile || (c == CarriageReturn && ++lineEnds == DescriptorLines)) {
                text.append(chunk.data(), i + 1);
                return text;
            }
        }
        text.append(chunk.data(), count);
        if (count == 0) {
            break;
        }
    }
    return text;
}

}  // namespace

Descriptor ParseDescriptor(std::string_view bytes) {
    const Lines lines = SplitLines(bytes);
    Descriptor descriptor;
    for (std::size_t pair = 0; pair < descriptor.Oui.size(); ++pair) {
        descriptor.Oui[pair] = HexPair(Field(lines[0], 1 + 2 * pair, 2));
    }
    descriptor.ModelName = std::string(lines[1]);
    descriptor.HwVersion = Version(lines[2]);
    descriptor.SwVersion = Version(lines[3]);
    return descriptor;
}

Descriptor ReadDescriptor(const std::filesystem::path& file) {
    RegularFile open(file);
    RequireOpen(open, file);
    const std::string text = ReadDescriptorText(open);
    if (const int error = open.Close(); error != 0) {
        RaiseIoError(error);
    }
    return ParseDescriptor(text);
}

}  // namespace package
