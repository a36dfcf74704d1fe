#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// The upgrade package: the descriptor "install.inc" and the image "rom.bin".
namespace package {

// Every error of the package carries as its message the text the operator is shown.
class PackageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

// Opens, reads and closes a descriptor file. Throws PackageError with the runtime's message
// ("File not found", "File access denied", ...) when the file cannot be read.
Descriptor ReadDescriptor(const std::filesystem::path& file);

// The strict integer conversion of the version fields. Throws PackageError
// "'TEXT' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// Transfer geometry: how many bytes and blocks go to the box, and the two count bytes.
struct Geometry {
    std::int32_t ImageSize = 0;  // a multiple of BlockSize
    std::int32_t BlockCount = 0;  // BlockCountHi * 256 + BlockCountLo
    std::uint8_t BlockCountLo = 0;
    std::uint8_t BlockCountHi = 0;
};

// Derives the geometry from a byte count: rounded up to whole blocks, count taken modulo 65536.
Geometry DeriveGeometry(std::int32_t byteCount);

// Length of the image file in bytes, or -1 when it cannot be opened.
std::int64_t MeasureImage(const std::filesystem::path& file);

// Refuses, with a PackageError naming rom.bin, an image that cannot be opened (length -1), one
// with nothing after its head area, and one too long for the two count bytes.
void CheckImageLength(std::int64_t length);

}  // namespace package
