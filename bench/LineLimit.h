#pragma once

#include <cstdint>

// How long the bytes of an upgrade need on a 115200-baud 8N1 line, both directions together,
// with a box that thinks for no time at all: the limit no client can beat.
namespace line_limit {

inline constexpr int BitsPerByte = 10;  // 8N1: start bit, 8 data bits, stop bit

// The whole upgrade of this many blocks, from the first greeting to the last report.
std::int64_t UpgradeBytes(std::int64_t blocks);
// The same from the box's first answer, as the box sees the upgrade: its greeting's bytes left out.
std::int64_t AnsweredBytes(std::int64_t blocks);
// Its stretch from the start word to the last report: the frames and their replies, the sync
// digits, the total, the reports and the flash markers.
std::int64_t TransferBytes(std::int64_t blocks);

double Seconds(std::int64_t bytes);

}  // namespace line_limit

// The blocks an image of rom.bin of this many KiB is sent in.
std::int64_t BlocksOfRom(int romKib);
