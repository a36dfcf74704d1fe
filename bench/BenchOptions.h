#pragma once

#include <string>
#include <vector>

// What transfer_bench runs, read from its command line.
struct BenchOptions {
    // rom.bin of 1 MiB: 960 blocks, about 87 s at line rate for each paced run.
    static constexpr int DefaultRomKib = 1024;
    static constexpr int DefaultCopies = 8;
    static constexpr int DefaultStartups = 7;
    static constexpr int DefaultPairs = 5;
    static constexpr int DefaultBusy = 2;

    int romKib = DefaultRomKib;
    int copies = DefaultCopies;
    int startups = DefaultStartups;
    // Pairs of stb-downloader and the bare client on the relayed line, and the busy processes
    // beside the loaded ones.
    int pairs = DefaultPairs;
    int busy = DefaultBusy;

    bool fast = true;        // the handlers in this process, unpaced
    bool paced = true;       // the handlers in this process, paced, and the bare client after it
    bool shipped = true;     // stb-downloader with its window, paced, next to the bare client
    bool startup = true;     // stb-downloader from exec to its first greeting on the wire
    bool sideBySide = true;  // copies of stb-downloader side by side, then as many bare clients
    bool memory = true;      // stb-downloader's peak memory in an unpaced upgrade
    bool adapter = true;     // stb-downloader through a model USB serial adapter, its timer
                             // at 16 ms and at 1 ms, next to the bare pseudo-terminal
    bool outside = true;     // pairs of stb-downloader and the bare client timed on the line by
                             // a relay, idle and beside busy processes
    bool keep = false;       // keep the work folder: package, logs, what the boxes received
    std::string sim = STB_SIM_PROGRAM;
    std::string downloader = STB_DOWNLOADER_PROGRAM;
    std::string relay = STB_LINE_RELAY_PROGRAM;
    // For the outside pairs: an earlier build of stb-downloader, run in each pair beside the
    // current one, so that before and after come from the same run; and whether each pair also
    // runs on stb-sim's own paced line, timed by the clients' own clocks.
    std::string earlier;
    bool simLine = false;
};

// Exits with the usage text on --help or a wrong argument.
BenchOptions ParseBenchOptions(int argc, char** argv);

// What station_bench runs, read from its command line.
struct StationOptions {
    static constexpr int DefaultRomKib = 512;
    static constexpr int DefaultTurns = 2;

    int romKib = DefaultRomKib;
    std::vector<int> boxes = {16, 32};     // the bench's sizes, station against bare clients
    int turns = DefaultTurns;              // turns of each, interleaved, at each load
    int busy = BenchOptions::DefaultBusy;  // busy processes beside the loaded turns; 0: none
    int windowBoxes = 16;                  // the station with its window, tiles; 0: not run
    std::vector<int> scale = {1, 4, 8};    // further sizes, one idle turn of each: the scale
    // A station of this many boxes with its records going to a database of the bench's own,
    // the server up and stopped, against the same without; 0: not run.
    int databaseBoxes = 0;
    // A station of this many boxes on a library of their package and one of another model,
    // against the same station on their package alone; 0: not run.
    int libraryBoxes = 0;
    // Stations of boxes each publishing their live state with the dashboard's page open,
    // against the same without; 0: not run.
    int fleetStations = 0;
    int fleetBoxes = 0;
    bool keep = false;
    std::string sim = STB_SIM_PROGRAM;
    std::string downloader = STB_DOWNLOADER_PROGRAM;
};

// Exits with the usage text on --help or a wrong argument.
StationOptions ParseStationOptions(int argc, char** argv);
