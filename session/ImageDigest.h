#pragma once

#include <QString>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/Library.h"

// The SHA-256 of a package's image, as a station hands it to each box's run: what the station
// read at its start is what every run must send.
namespace digest {

// Lower-case hex, 64 digits.
std::string ImageSha256(std::span<const std::uint8_t> image);

// One package's image as the station read it: the package's name in the library (empty for a
// folder that is a package) and the SHA-256 of its image.
struct ExpectedImage {
    std::string package;
    std::string sha256;
};

// On the command line: the 64 hex digits, then for a package of a library ":" and its name.
QString ArgumentText(const ExpectedImage& image);
// False for a text that is not one.
bool ReadArgument(const QString& text, ExpectedImage& image);

// The library's images against those expected: a package not among them is left out of the
// library, as one added after the station read it; a package expected but gone, or one whose
// image is not what was read, refuses the library with a PackageError naming the package. Nothing
// is checked when nothing is expected.
void CheckImages(package::Library& library, const std::vector<ExpectedImage>& expected);

}  // namespace digest
