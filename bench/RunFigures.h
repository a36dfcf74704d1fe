#pragma once

#include <cstdint>
#include <string>

// What one upgrade against stb-sim took.
struct RunFigures {
    bool ok = false;
    double wallSeconds = 0;      // the whole upgrade, first greeting to last report
    double transferSeconds = 0;  // from the start word to the last report
    double toolCpuSeconds = 0;   // over wallSeconds, or over transferSeconds for stb-downloader
    double simCpuSeconds = 0;
    bool simRealTime = false;
    std::int64_t blocks = 0;
};

// The machine's load average over the last minute, as a reminder that other programs share it.
std::string LoadAverage();
