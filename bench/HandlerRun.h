#pragma once

#include <filesystem>

#include "bench/BenchOptions.h"
#include "bench/RunFigures.h"

// One whole upgrade by the real upgrade handlers over the real serial link in this process,
// against a fresh stb-sim, unpaced (--fast) or paced (--line-rate). The display does what the
// window does cheaply: its PumpEvents runs the Qt event loop, which drives the link's drain.
RunFigures RunHandlers(const BenchOptions& options, const std::filesystem::path& work, bool paced);
