#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"

// The turns of station_bench: one instrument (stb-sim --lines N) for each turn, its boxes all
// through stations of stb-downloader or all bare clients at once. Each box is timed on the line,
// from the box's side: the instrument's clock, from its first answer to its last report.

struct Turn {
    // Its files are WORK/NAME-...: line K's image in WORK/NAME-received.bin.K.
    std::string name;
    std::vector<double> seconds;   // each box's time on the line; 0: it did not finish whole
    std::vector<double> lateMs;    // each box: how late the instrument answered, ms a turn
    std::vector<double> clientMs;  // each box: its client's turn, ms on average
    double cpuSeconds = 0;         // the stations and their runs; 0 for bare clients
    double ownCpuSeconds = 0;      // the stations' own processes, without their runs
    double wallSeconds = 0;
    double pssMib = 0;       // the stations and their runs at their highest
    double simCpuShare = 0;  // the instrument's CPU, per cent of one core
    int stations = 0;        // 0 for bare clients
    bool ok = true;
};

struct Session {
    const StationOptions& options;
    std::filesystem::path work;
    std::string rom;
    double limit;  // seconds on the line from the box's first answer to its last report
    int turns = 0;
};

// The stations of a turn, side by side on one instrument of stations × boxes lines: station S
// (from 0) has the lines S × boxes to S × boxes + boxes - 1.
struct StationSetup {
    int stations = 1;
    int boxes = 1;  // each station's
    bool window = false;
    // Further arguments of station S in the turn named `turn` (its files are WORK/TURN-...).
    std::function<std::vector<std::string>(int station, const std::string& turn)> arguments;
};

Turn StationTurn(Session& session, const StationSetup& stations);
Turn BareTurn(Session& session, int boxes);

// One line for a turn: each box against the line's limit, the instrument's CPU, the stations'
// CPU and memory, and the median client's turn.
void PrintTurn(const char* what, int number, const Turn& turn, double limit);
