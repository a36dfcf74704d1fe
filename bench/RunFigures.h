#pragma once

#include <cstdint>
#include <string>

// An upgrade timed on the line by line_relay: from the start word's first bit on the line to
// the last bit of the box's last byte at the client, and the line's idle time in between, by
// whose turn it was.
struct LineFigures {
    bool measured = false;
    double seconds = 0;
    double clientIdleSeconds = 0;  // the box's bytes were through; the client had not answered
    double clientMedianMs = 0;     // one such turn: median, 90th percentile, longest
    double clientP90Ms = 0;
    double clientMaxMs = 0;
    double boxIdleSeconds = 0;  // the client's bytes were through; the box had not answered
};

// What one upgrade against stb-sim took.
struct RunFigures {
    bool ok = false;
    double wallSeconds = 0;      // the whole upgrade, first greeting to last report
    double transferSeconds = 0;  // from the start word to the last report, by the client's clock
    double toolCpuSeconds = 0;   // over wallSeconds, or over transferSeconds for stb-downloader
    double simCpuSeconds = 0;
    bool simRealTime = false;
    std::int64_t blocks = 0;
    LineFigures line;  // on a relayed line
};

// The machine's load average over the last minute, as a reminder that other programs share it.
std::string LoadAverage();
