#pragma once

#include <vector>

#include "bench/StationTurns.h"

// The kinds of turn of one of station_bench's sessions (a station with and without a database,
// on one package and on a library), each box of a kind set against the median box of the first.

struct Kind {
    const char* label;
    std::vector<double> seconds;     // each box's time on the line, of every turn
    std::vector<double> cpuShare;    // each turn's stations and runs, per cent of one core
    std::vector<double> simShare;    // the instrument's, each turn
    std::vector<double> cpuSeconds;  // each turn's stations and runs
    std::vector<double> ownSeconds;  // each turn's stations' own processes, without their runs
    std::vector<double> wallSeconds;
    bool ok = true;

    explicit Kind(const char* label) : label(label) {}
    void Add(const Turn& turn);
};

// One line for each kind: its boxes, and each against the median box of the first kind, which
// the line calls "the median `against`"; the stations' and the instrument's CPU.
void PrintKinds(const std::vector<Kind>& kinds, double limit, const char* against);
