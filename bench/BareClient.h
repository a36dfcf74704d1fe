#pragma once

#include <filesystem>
#include <string>

#include "bench/BenchBox.h"
#include "bench/BenchOptions.h"
#include "bench/RunFigures.h"

// A normal upgrade of the package's image, done with nothing but system calls on the raw device
// (open, raw mode, write a frame, poll and read the reply, the next frame): no event loop, no
// receive windows between bytes, no display. Against a fresh paced stb-sim it shows what this
// machine lets any client reach, so that a tool's own share of the time above the line's limit
// can be told from the machine's. `name` tells its files in the work folder apart; `line` says
// what carries its bytes.
RunFigures RunBare(const BenchOptions& options, const std::filesystem::path& work,
                   const std::string& name, BenchLine line = BenchLine::Paced);

// The same upgrade on a device whose box is already there, as a station's box is: rom.bin of
// `romKib` KiB. Its clock's figures go into `figures`; false when the upgrade failed.
bool BareUpgrade(const std::string& device, int romKib, RunFigures& figures);
