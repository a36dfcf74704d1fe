#include <cstdint>

#include "package/Package.h"
#include "package/PackageConstants.h"

namespace package {

namespace {

// Each count byte holds 256 values.
constexpr std::int32_t CountByteRange = 256;

}  // namespace

// Signed 32-bit arithmetic throughout, division and remainder truncating toward zero, so a
// negative byte count (an image shorter than its head area) gives the same geometry the box has
// always been sent for it. Rounding up is done in 64 bits and wrapped back to 32 bits, so a byte
// count within 1023 of the int32 limit wraps to a negative size instead of overflowing; such an
// image is refused before any transfer (CheckImageLength).
Geometry DeriveGeometry(std::int32_t byteCount) {
    std::int32_t size = byteCount;
    const std::int32_t rest = size % BlockSize;
    if (rest != 0) {
        size = static_cast<std::int32_t>(std::int64_t{size} + BlockSize - rest);
    }

    Geometry geometry;
    geometry.ImageSize = size;
    const std::int32_t blocks = size / BlockSize;
    geometry.BlockCountLo = static_cast<std::uint8_t>(blocks % CountByteRange);
    geometry.BlockCountHi = static_cast<std::uint8_t>(blocks / CountByteRange);
    geometry.BlockCount = geometry.BlockCountHi * CountByteRange + geometry.BlockCountLo;
    return geometry;
}

}  // namespace package
