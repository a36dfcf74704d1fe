#pragma once

// stb-sim --lines N: N paced boxes, each on a pseudo-terminal pair of its own, served by one
// process from one loop.
//
// One line alone is kept precise by staying awake around the moments the downloader sees; for
// many lines that would keep a processor busy. Here the program sleeps in one ppoll() for all
// the lines, and each wake-up serves every line whose moment has come, so that no line is ever
// served early. The moments the downloader sees (an answer's byte, the end of its own bytes after
// which the box may answer) that fall within OnTimeAllowance of the first of them share one
// wake-up, at the last of them: the first may come up to that allowance late. The other moments
// (a piece of a frame taken off the line) may come up to LaxAllowance late, and so mostly share
// the wake-ups of other lines.

#include "sim/BoxModel.h"
#include "sim/SimOptions.h"

namespace sim {

inline constexpr Micros OnTimeAllowance = 50;
inline constexpr Micros LaxAllowance = 2000;

// Serves options.Lines boxes until a signal comes through `signalFd`, or with options.Once until
// every box has finished or stopped; the program's exit status (0: every box finished).
int ServeLines(const SimOptions& options, int signalFd);

}  // namespace sim
