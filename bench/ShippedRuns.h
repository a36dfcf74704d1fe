#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchBox.h"
#include "bench/BenchOptions.h"
#include "bench/RunFigures.h"

// Runs of stb-downloader as shipped, with its window, from the package folder in the work folder.
// Its window goes to the display this process has (scripts/bench.sh gives it a virtual one when
// there is none), or else to Qt's offscreen platform.

// The platform the window goes to, in words.
std::string ShippedPlatform();

// A whole upgrade against a fresh stb-sim on a paced line. The transfer is timed from the
// transcript: from "3. Start DownLoad", which the program writes as it hands over the start word,
// to the final notice, which it writes once the box has confirmed. Its CPU is taken over the
// same stretch. `name` tells its files in the work folder apart.
//
// With `withWindow` false, the program runs with --no-window: what it costs without its window.
// It then ends by itself after the notice, and its CPU is taken from its end. With
// `adapterTimerMs`, the box's answers pass through a model USB serial adapter with that latency
// timer. `line` says what carries its bytes: on a relayed line the relay times it as well.
RunFigures RunShippedPaced(const BenchOptions& options, const std::filesystem::path& work,
                           const std::string& name, bool withWindow = true, int adapterTimerMs = 0,
                           BenchLine line = BenchLine::Paced);

// Seconds from starting the program to its first greeting's first byte on the line, once per
// run, each against a fresh pseudo-terminal that nobody answers.
std::vector<double> StartupSeconds(const BenchOptions& options, const std::filesystem::path& work);

struct MemoryFigures {
    bool ok = false;
    double peakRssMb = 0;
    double cpuSeconds = 0;
};

// An unpaced upgrade; the program's peak resident memory is taken once the upgrade has been
// confirmed, while its final notice is up.
MemoryFigures RunShippedMemory(const BenchOptions& options, const std::filesystem::path& work);
