#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The demo package's descriptor: the simulated box's identity (OUI 001A2B, model NLX-1000,
// hardware 1.02) and software 1.06, one version above the box's own.
inline constexpr std::string_view DemoDescriptor = "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n";

// An image whose bytes differ from block to block, with every byte value in it; an image of
// another seed differs from it throughout.
std::string PatternImage(std::size_t length, int seed = 0);

// An image drawn from a seeded random sequence: blocks unlike each other in no pattern, cheap
// enough for the thousand images of the seeded fault runs, the same for the same seed.
std::string DrawnImage(std::size_t length, unsigned seed);

// What the box receives of an image in a normal upgrade: all after the head area, padded with
// zeros to whole blocks.
std::string SentPart(std::string_view image);

// Writes install.inc and rom.bin into the folder, which is made if missing; false if either
// could not be written.
bool WritePackage(const std::filesystem::path& folder, std::string_view descriptor,
                  std::string_view image);

// A file's bytes; empty when it cannot be read.
std::string ReadBytes(const std::filesystem::path& file);

}  // namespace support
