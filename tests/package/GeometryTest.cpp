#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "package/Package.h"
#include "package/PackageConstants.h"

namespace {

using package::DeriveGeometry;

struct GeometryCase {
    const char* name;
    std::int32_t byteCount;
    std::int32_t imageSize;
    std::int32_t blockCount;
    std::uint8_t lo;
    std::uint8_t hi;
};

void PrintTo(const GeometryCase& c, std::ostream* os) {
    *os << c.byteCount;
}

class GeometryRule : public testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryRule, Derives) {
    const GeometryCase& c = GetParam();
    const package::Geometry g = DeriveGeometry(c.byteCount);
    EXPECT_EQ(g.ImageSize, c.imageSize);
    EXPECT_EQ(g.BlockCount, c.blockCount);
    EXPECT_EQ(g.BlockCountLo, c.lo);
    EXPECT_EQ(g.BlockCountHi, c.hi);
}

constexpr std::int32_t KiB = 1024;
constexpr std::int32_t Head = package::HeadAreaSize;

INSTANTIATE_TEST_SUITE_P(
    ByteCounts, GeometryRule,
    testing::Values(
        // A 300 KiB image: normal upgrade, then the supervisor upgrade's ImageSize + 65536.
        GeometryCase{"Normal300KiB", 300 * KiB - Head, 236 * KiB, 236, 236, 0},
        GeometryCase{"Supervisor300KiB", 236 * KiB + Head, 300 * KiB, 300, 44, 1},
        // 64 KiB plus 100 bytes: one block, padded by the transfer.
        GeometryCase{"HeadPlus100", 100, KiB, 1, 1, 0}, GeometryCase{"OneByte", 1, KiB, 1, 1, 0},
        GeometryCase{"ExactMultiple", 5 * KiB, 5 * KiB, 5, 5, 0},
        GeometryCase{"OnePastMultiple", 5 * KiB + 1, 6 * KiB, 6, 6, 0},
        GeometryCase{"OneShortOfMultiple", 5 * KiB - 1, 5 * KiB, 5, 5, 0},
        GeometryCase{"Nothing", 0, 0, 0, 0, 0},
        GeometryCase{"LoByteCarries", 256 * KiB, 256 * KiB, 256, 0, 1},
        GeometryCase{"MostBlocks", 65535 * KiB, 65535 * KiB, 65535, 255, 255},
        // The count bytes hold the block number modulo 65536.
        GeometryCase{"CountWraps", 65537 * KiB, 65537 * KiB, 1, 1, 0},
        // Negative counts: the remainder truncates toward zero, so -100 rounds "up" past zero.
        GeometryCase{"MinusHundred", -100, KiB, 1, 1, 0},
        GeometryCase{"UnopenedImage", -1 - Head, -63 * KiB, 193, 193, 0},
        GeometryCase{"NegativeMultiple", -2 * KiB, -2 * KiB, 254, 254, 0},
        // Rounding up past the int32 limit wraps instead of overflowing.
        GeometryCase{"Int32Max", INT32_MAX, INT32_MIN, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
