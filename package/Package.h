#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The upgrade package: the descriptor "install.inc" and the image "rom.bin".
namespace package {

// Every error of the package carries as its message the text the operator is shown. The text may
// hold any byte of the package, a zero byte included, so it is kept whole beside what(), which
// ends at the first zero byte.
class PackageError : public std::runtime_error {
public:
    explicit PackageError(const std::string& text) : std::runtime_error(text), text_(text) {}
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// What the descriptor says: which boxes the package is for, and what it installs.
struct Descriptor {
    std::array<std::int32_t, 3> Oui{};  // each 0 to 255
    std::string ModelName;
    std::array<std::int32_t, 2> HwVersion{};  // major, minor
    std::array<std::int32_t, 2> SwVersion{};  // major, minor
};

// Reads a descriptor from its bytes. Throws PackageError when a version field does not convert.
Descriptor ParseDescriptor(std::string_view bytes);

// Opens, reads and closes a descriptor file, reading at most DescriptorReadLimit bytes of it.
// Throws PackageError with the runtime's message ("File not found", "File access denied", ...)
// when the file cannot be read, and "NAME is not a regular file: it is a named pipe" (a device,
// a socket) without opening or waiting on such a file.
Descriptor ReadDescriptor(const std::filesystem::path& file);

// The strict integer conversion of the version fields. Throws PackageError
// "'TEXT' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// Transfer geometry: how many bytes and blocks go to the box, and the two count bytes.
struct Geometry {
    std::int32_t ImageSize = 0;   // a multiple of BlockSize
    std::int32_t BlockCount = 0;  // BlockCountHi * 256 + BlockCountLo
    std::uint8_t BlockCountLo = 0;
    std::uint8_t BlockCountHi = 0;
};

// Derives the geometry from a byte count: rounded up to whole blocks, count taken modulo 65536.
Geometry DeriveGeometry(std::int32_t byteCount);

// Length of the image file in bytes, or -1 when it cannot be opened (a folder among them).
// Throws PackageError "rom.bin is not a regular file: it is ..." for a named pipe, a device or a
// socket, without opening or waiting on it.
std::int64_t MeasureImage(const std::filesystem::path& file);

// Reads the whole image into memory, once: what the box is to receive, fixed at that moment.
// Whatever happens to the file afterwards (rewritten, truncated, replaced, its medium pulled)
// cannot change what is sent, since the transfer sends these bytes and never reads the file.
//
// Only a regular file is read, and reading never waits on the file. The length is measured on
// the opened file and checked by CheckImageLength before a byte is read, so at most 65535 blocks
// of 1024 bytes (about 64 MiB) are ever held. Throws PackageError, with a text that names
// rom.bin and says what happened:
//   - CheckImageLength's texts: cannot be opened (missing, unreadable, a folder), nothing after
//     the head area, too large;
//   - "rom.bin is not a regular file: it is a named pipe" (a device, a socket);
//   - "rom.bin changed while it was read: ..." when it ends before its measured length, grows
//     past it, or its size or time moves while it is read (a copy still in progress);
//   - "rom.bin could not be read: <the system's reason> (after N of its M bytes)".
// The result's size is the image's length; the geometry comes from it as from MeasureImage.
std::vector<std::uint8_t> ReadImage(const std::filesystem::path& file);

// Refuses, with a PackageError naming rom.bin, an image that cannot be opened (length -1), one
// with nothing after its head area, and one too long for the two count bytes in the supervisor
// mode, which sends the head area too.
void CheckImageLength(std::int64_t length);

// The text with each control byte (0 to 31, and 127) written as \x and two lower-case hex
// digits, every other byte as it is: a package's or a box's byte shown this way can neither
// drive a terminal nor cut a message short.
std::string EscapeControlBytes(std::string_view text);

}  // namespace package
