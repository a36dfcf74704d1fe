/*
 * Builds test images in two ways, one patterned and one drawn from a seeded generator. Derives
 * from an image the bytes an upgrade sends, and writes a package's two files into a folder or
 * reads a file back.
 */
#include "tests/support/PackageFiles.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "package/PackageConstants.h"

namespace support {

namespace {

constexpr auto Block = static_cast<std::size_t>(package::BlockSize);
constexpr auto HeadArea = static_cast<std::size_t>(package::HeadAreaSize);

}  // namespace

std::string PatternImage(std::size_t length, int seed) {
    std::string image(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        image[i] =
            static_cast<char>((i * 7 + i / Block + static_cast<std::size_t>(seed) * 101) & 0xFF);
    }
    return image;
}

std::string DrawnImage(std::size_t length, unsigned seed) {
    std::string image(length, '\0');
    // The standard fixes mt19937's output, so a seed gives the same image everywhere.
    std::mt19937 random(seed);
    // Four bytes from each draw.
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 4 == 0) {
            word = random();
        }
        // Low byte first: bytes 0 to 3 take bits 0–7, 8–15, 16–23 and 24–31 of one draw.
        image[i] = static_cast<char>(word >> (8 * (i % 4)));
    }
    return image;
}

std::string SentPart(std::string_view image) {
    std::string sent(image.size() > HeadArea ? image.substr(HeadArea) : std::string_view());
    // Rounds up to whole blocks, so Block + 1 bytes become 2·Block; an image no larger than the
    // head area gives an empty string.
    sent.resize((sent.size() + Block - 1) / Block * Block, '\0');
    return sent;
}

bool WritePackage(const std::filesystem::path& folder, std::string_view descriptor,
                  std::string_view image) {
    std::error_code error;
    // A folder that cannot be made shows up as a failed file write below.
    std::filesystem::create_directories(folder, error);
    std::ofstream inc(folder / package::DescriptorFileName, std::ios::binary);
    inc.write(descriptor.data(), static_cast<std::streamsize>(descriptor.size()));
    std::ofstream rom(folder / package::ImageFileName, std::ios::binary);
    rom.write(image.data(), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(inc) && static_cast<bool>(rom);
}

std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace support
