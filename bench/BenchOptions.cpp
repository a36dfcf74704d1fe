/*
 * Reads the command lines of transfer_bench and station_bench into BenchOptions and
 * StationOptions. Parsing starts from the defaults and overwrites a field each time its option
 * appears, so the last occurrence of an option wins. Single numbers go through Count, and comma
 * lists through Counts, which checks each part with Count. A value out of range, an unknown option
 * or an option missing its value prints the program's usage text to stderr and exits with status
 * 2, while --help prints it to stdout and exits with 0. Paths are made absolute as they are read.
 */
#include "bench/BenchOptions.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "package/PackageConstants.h"

namespace {

// Fills transfer_bench's usage text with the defaults from BenchOptions and ends the process;
// status 0, used for --help, prints to stdout and any other status to stderr.
[[noreturn]] void Usage(int status) {
    std::fprintf(
        status == 0 ? stdout : stderr,
        "Usage: transfer_bench [--rom-kib N] [--copies N] [--startups N] [--pairs N] [--busy N]\n"
        "                      [--only fast|paced|shipped|startup|side-by-side|memory|adapter|\n"
        "                              outside]\n"
        "                      [--earlier PATH] [--sim-line]\n"
        "                      [--keep] [--sim PATH] [--downloader PATH] [--relay PATH]\n"
        "Times whole upgrades against stb-sim and prints the figures next to their targets:\n"
        "the upgrade handlers in this process (unpaced, and paced against a bare client),\n"
        "stb-downloader as shipped with its window on a paced line next to a bare client,\n"
        "its start-up to the first greeting, --copies copies of it side by side, its peak\n"
        "memory, and the same program through a model USB serial adapter (FTDI's latency\n"
        "timer at 16 ms and at 1 ms) next to the bare pseudo-terminal; and, as an outside\n"
        "observer sees them, --pairs pairs of stb-downloader with its window and the bare\n"
        "client through line_relay, a line paced at 115200 baud that times the upgrade from\n"
        "the box's side, first on an idle machine, then beside --busy busy processes\n"
        "(defaults %d and %d). --earlier PATH runs an earlier build of stb-downloader in each\n"
        "pair as well; --sim-line runs each pair on stb-sim's own paced line as well, timed\n"
        "by the clients' own clocks as the other parts are.\n"
        "--rom-kib sets the size of rom.bin (default %d, more than 64); each paced run takes\n"
        "about 90 s per MiB, and a default run about 40 minutes. --keep keeps the work folder\n"
        "(package, logs, the images the boxes received) and names it.\n",
        BenchOptions::DefaultPairs, BenchOptions::DefaultBusy, BenchOptions::DefaultRomKib);
    std::exit(status);
}

// A whole number from least to most; otherwise the usage text goes out through `usage`.
int Count(const char* text, int least, int most, void (*usage)(int) = Usage) {
    // strtol reports through end where it stopped: end equal to text means no digits at all, and
    // anything but the terminator after the digits means trailing text. So "12x" and "" are
    // refused, as is any value outside least..most; e.g. Count("65", 1, 64) calls usage(2). The
    // range is checked on the long before the cast, so a value that passes always fits an int.
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < least || value > most) {
        usage(2);
    }
    return static_cast<int>(value);
}

// Whole numbers from least to most, parted by commas.
std::vector<int> Counts(const char* text, int least, int most, void (*usage)(int)) {
    std::vector<int> values;
    std::string rest = text;
    // Each pass takes the text before the next comma, or all of it when there is none, then erases
    // that part with its comma, so "16,32" yields 16 and then 32. An empty part, as in "16,,32",
    // fails Count and exits.
    for (std::size_t comma; !rest.empty();
         rest.erase(0, comma == std::string::npos ? comma : comma + 1)) {
        comma = rest.find(',');
        values.push_back(Count(rest.substr(0, comma).c_str(), least, most, usage));
    }
    // Reached only when the text itself is empty, since any non-empty text yields at least one
    // value or exits.
    if (values.empty()) {
        usage(2);
    }
    return values;
}

// A KiB per block, after the head area.
constexpr int LeastRomKib = package::HeadAreaSize / 1024 + 1;
// With LeastRomKib, this is the range --rom-kib is checked against in both programs. MostBoxes
// bounds --copies and every box count, station_bench's --busy, and the product of --fleet.
constexpr int MostRomKib = package::HeadAreaSize / 1024 + package::MaxBlockCount;
constexpr int MostBoxes = 64;

// Prints station_bench's usage text with its defaults filled in and ends the process in the same
// way as Usage.
[[noreturn]] void StationUsage(int status) {
    std::fprintf(
        status == 0 ? stdout : stderr,
        "Usage: station_bench [--boxes N[,N]...|--boxes 0] [--turns N] [--busy N] [--window N]\n"
        "                     [--scale N[,N]...|--scale 0] [--library N] [--database N]\n"
        "                     [--fleet KxN]\n"
        "                     [--rom-kib N] [--keep] [--sim PATH] [--downloader PATH]\n"
        "Boxes on stb-sim --lines, one instrument for each turn: for each number of --boxes\n"
        "(default 16,32; 0: none), turns of one headless station with that many boxes and of as\n"
        "many bare clients at once, interleaved, --turns of each (default %d), first on an idle\n"
        "machine, then beside --busy busy processes (default %d). Each box is timed on the\n"
        "line from the box's side, from its first answer to its last report. Then the\n"
        "station with its window and --window tiles (default 16; 0: not run), and one idle\n"
        "turn of each for the sizes of --scale (default 1,4,8; 0: none), so that the cost's\n"
        "growth is seen beside the --boxes sizes.\n"
        "--library N: a station of N boxes given a package library that holds their package\n"
        "and one of another model, so that each box's run chooses its package, against the\n"
        "same station given their package alone, interleaved, --turns of each; each box's\n"
        "image is checked against its own model's.\n"
        "--database N: a station of N boxes with --record, its records going to a PostgreSQL\n"
        "server of the benchmark's own, the server up and the server stopped before the\n"
        "station starts, against the same station without --database, interleaved, --turns of\n"
        "each; the rows that reached the server are counted at each station's end.\n"
        "--fleet KxN: K stations of N boxes side by side on one instrument of K x N lines,\n"
        "publishing their live state to such a server while stb-dashboard serves a page open\n"
        "in headless chromium, against the same stations without --database, interleaved,\n"
        "--turns of each, with the dashboard's, the server's and the browser's CPU.\n"
        "rom.bin of --rom-kib KiB (default %d). Ends with one line of figures for each number\n"
        "of --boxes.\n",
        StationOptions::DefaultTurns, BenchOptions::DefaultBusy, StationOptions::DefaultRomKib);
    std::exit(status);
}

}  // namespace

BenchOptions ParseBenchOptions(int argc, char** argv) {
    BenchOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns the argument after the option and moves i past it, so the loop never reads a
        // value as an option. An option given last, with no value after it, exits with the usage
        // text.
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Usage(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            Usage(0);
        } else if (arg == "--rom-kib") {
            options.romKib = Count(value(), LeastRomKib, MostRomKib);
        } else if (arg == "--copies") {
            options.copies = Count(value(), 1, MostBoxes);
        } else if (arg == "--startups") {
            options.startups = Count(value(), 1, 100);
        } else if (arg == "--pairs") {
            options.pairs = Count(value(), 1, 100);
        } else if (arg == "--busy") {
            options.busy = Count(value(), 0, 64);
        } else if (arg == "--only") {
            const std::string_view which = value();
            // Each --only sets every flag afresh, so exactly one flag is true for a known name and
            // the last --only given wins. A name that matches none leaves all the flags false and
            // is refused below.
            options.fast = which == "fast";
            options.paced = which == "paced";
            options.shipped = which == "shipped";
            options.startup = which == "startup";
            options.sideBySide = which == "side-by-side";
            options.memory = which == "memory";
            options.adapter = which == "adapter";
            options.outside = which == "outside";
            if (!options.fast && !options.paced && !options.shipped && !options.startup &&
                !options.sideBySide && !options.memory && !options.adapter && !options.outside) {
                Usage(2);
            }
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--sim") {
            // Absolute, since the programs start in the package folder.
            options.sim = std::filesystem::absolute(value()).string();
        } else if (arg == "--downloader") {
            options.downloader = std::filesystem::absolute(value()).string();
        } else if (arg == "--earlier") {
            options.earlier = std::filesystem::absolute(value()).string();
        } else if (arg == "--sim-line") {
            options.simLine = true;
        } else if (arg == "--relay") {
            options.relay = std::filesystem::absolute(value()).string();
        } else {
            Usage(2);
        }
    }
    return options;
}

// Parses in the same way as ParseBenchOptions, but every failure goes through StationUsage, and it
// also takes lists and the KxN pair.
StationOptions ParseStationOptions(int argc, char** argv) {
    StationOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                StationUsage(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            StationUsage(0);
        } else if (arg == "--boxes") {
            options.boxes = Counts(value(), 0, MostBoxes, StationUsage);
            // Counts accepts 0, and the zeros are then removed, so "--boxes 0" leaves no sizes to
            // run and "16,0,32" leaves 16 and 32.
            std::erase(options.boxes, 0);
        } else if (arg == "--turns") {
            options.turns = Count(value(), 1, 100, StationUsage);
        } else if (arg == "--busy") {
            options.busy = Count(value(), 0, MostBoxes, StationUsage);
        } else if (arg == "--window") {
            options.windowBoxes = Count(value(), 0, MostBoxes, StationUsage);
        } else if (arg == "--scale") {
            options.scale = Counts(value(), 0, MostBoxes, StationUsage);
            // In the same way, "--scale 0" leaves no further sizes.
            std::erase(options.scale, 0);
        } else if (arg == "--library") {
            options.libraryBoxes = Count(value(), 0, MostBoxes, StationUsage);
        } else if (arg == "--database") {
            options.databaseBoxes = Count(value(), 0, MostBoxes, StationUsage);
        } else if (arg == "--fleet") {
            const std::string text = value();
            // Splits at the first 'x', so "4x8" gives 4 stations of 8 boxes. Text with no 'x' is
            // refused, and an empty side, as in "x8", fails Count.
            const std::size_t by = text.find('x');
            if (by == std::string::npos) {
                StationUsage(2);
            }
            options.fleetStations = Count(text.substr(0, by).c_str(), 1, MostBoxes, StationUsage);
            options.fleetBoxes = Count(text.substr(by + 1).c_str(), 1, MostBoxes, StationUsage);
            // The total number of boxes is held to MostBoxes: 4x16 (64) passes and 8x16 (128)
            // exits.
            if (options.fleetStations * options.fleetBoxes > MostBoxes) {
                StationUsage(2);
            }
        } else if (arg == "--rom-kib") {
            options.romKib = Count(value(), LeastRomKib, MostRomKib, StationUsage);
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--sim") {
            options.sim = std::filesystem::absolute(value()).string();
        } else if (arg == "--downloader") {
            options.downloader = std::filesystem::absolute(value()).string();
        } else {
            StationUsage(2);
        }
    }
    return options;
}
