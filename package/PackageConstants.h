#pragma once

#include <cstddef>
#include <cstdint>

namespace package {

inline constexpr const char* DescriptorFileName = "install.inc";
inline constexpr const char* ImageFileName = "rom.bin";

// The image's first 64 KiB; only a supervisor upgrade sends it.
inline constexpr std::int32_t HeadAreaSize = 65536;

// The image travels in blocks of this many bytes.
inline constexpr std::int32_t BlockSize = 1024;

// The block count travels in two bytes.
inline constexpr std::int32_t MaxBlockCount = 65535;

// Lines of the descriptor that are read; later lines are ignored.
inline constexpr int DescriptorLines = 4;

// The descriptor is four short lines; no more of the file than this is ever read, so that a file
// without line ends (or /dev/zero in its place) costs no more memory than a real descriptor.
inline constexpr std::size_t DescriptorReadLimit = 64 * 1024;

}  // namespace package
