// station_bench: a bench of boxes through one headless station (stb-downloader --station
// --no-window) against as many bare system-call clients at once, on the same instrument in the
// same session: stb-sim --lines N, one process serving every line of a turn. Turns of the station
// and of the bare clients are interleaved, first on an idle machine, then beside busy processes.
// Each box is timed on the line, from the box's side (the instrument's clock, from its first
// answer to its last report), the station's boxes and the bare clients alike. Nothing is
// asserted: the machine is shared, so the station is compared with bare clients of the same
// session.
//
// It prints, for each bench size: each station box against the bare clients' median, how near
// the bare clients come to the line's limit, the CPU of the station with all its runs and their
// memory as PSS, and the instrument's own CPU; then the station with its window; then the scale;
// and last one line of figures for each bench size. `station_bench --help` gives the options.
//
// With --library it also runs a station on a package library against the same station on one
// package (LibrarySession.h); with --database and --fleet, stations whose records and live state
// go to a PostgreSQL server of its own (DatabaseSessions.h). Each box is timed on the line as
// here, and set against turns of the same station without in the same session.

#include <signal.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchOptions.h"
#include "bench/BenchStats.h"
#include "bench/DatabaseSessions.h"
#include "bench/LibrarySession.h"
#include "bench/LineLimit.h"
#include "bench/RunFigures.h"
#include "bench/StationTurns.h"
#include "tests/support/PackageFiles.h"

namespace {

// Targets.
constexpr double RatioTarget = 0.99;     // each station box against the bare median
constexpr double BareTarget = 0.99;      // each bare client against the line's limit
constexpr double CpuPerBoxTarget = 0.4;  // per cent of one core, the station and its runs
constexpr double PssPerBoxTarget = 4.0;  // MiB, the station and its runs

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// The figures of a bench size at one load, or over all its loads.
struct Figures {
    std::vector<double> bare;        // each bare client's time
    std::vector<double> station;     // each station box's time
    std::vector<double> ratios;      // each station box against the bare median of its load
    std::vector<double> cpuShare;    // each station turn's CPU, per cent of one core
    double pssMib = 0;               // the highest of any station turn
    std::vector<double> simStation;  // the instrument's CPU in station turns
    std::vector<double> simBare;     // and in bare turns
    bool ok = true;

    void Add(const Turn& turn, bool isStation) {
        ok = ok && turn.ok;
        auto& times = isStation ? station : bare;
        for (const double s : turn.seconds) {
            if (s > 0) {
                times.push_back(s);
            }
        }
        (isStation ? simStation : simBare).push_back(turn.simCpuShare);
        if (isStation && turn.wallSeconds > 0) {
            cpuShare.push_back(100 * turn.cpuSeconds / turn.wallSeconds);
            pssMib = std::max(pssMib, turn.pssMib);
        }
    }
    // Each station box against the bare median.
    void Rate() {
        const double median = Median(bare);
        for (const double s : station) {
            ratios.push_back(median / s);
        }
    }
    void Merge(const Figures& other) {
        for (auto [to, from] : {std::pair{&bare, &other.bare},
                                {&station, &other.station},
                                {&ratios, &other.ratios},
                                {&cpuShare, &other.cpuShare},
                                {&simStation, &other.simStation},
                                {&simBare, &other.simBare}}) {
            to->insert(to->end(), from->begin(), from->end());
        }
        pssMib = std::max(pssMib, other.pssMib);
        ok = ok && other.ok;
    }
};

int AtLeast(const std::vector<double>& values, double bound) {
    return static_cast<int>(
        std::count_if(values.begin(), values.end(), [&](double v) { return v >= bound; }));
}

void PrintFigures(const Figures& f, int boxes, double limit) {
    const double bareMedian = Median(f.bare);
    std::vector<double> bareShares;
    for (const double s : f.bare) {
        bareShares.push_back(limit / s);
    }
    std::printf(
        "  bare clients: median %.3f s = %.4f of the line's limit; %d of %zu at %.2f or "
        "more (%s)\n",
        bareMedian, limit / bareMedian, AtLeast(bareShares, BareTarget), bareShares.size(),
        BareTarget,
        Verdict(AtLeast(bareShares, BareTarget) == static_cast<int>(bareShares.size())));
    std::printf("  station boxes against the bare median: %s; %d of %zu at %.2f or more (%s)\n",
                Spread(f.ratios).c_str(), AtLeast(f.ratios, RatioTarget), f.ratios.size(),
                RatioTarget,
                Verdict(AtLeast(f.ratios, RatioTarget) == static_cast<int>(f.ratios.size())));
    const double cpu = Median(f.cpuShare);
    std::printf(
        "  the station and its runs: CPU %.2f %% of one core (median of its turns), %.3f %% "
        "a box (target <= %.1f: %s); PSS at most %.1f MiB, %.2f MiB a box (target <= "
        "%.0f: %s)\n",
        cpu, cpu / boxes, CpuPerBoxTarget, Verdict(cpu / boxes <= CpuPerBoxTarget), f.pssMib,
        f.pssMib / boxes, PssPerBoxTarget, Verdict(f.pssMib / boxes <= PssPerBoxTarget));
    std::printf(
        "  the instrument with %d lines: CPU %.2f %% of one core in the station's turns, "
        "%.2f %% in the bare clients' (medians)\n",
        boxes, Median(f.simStation), Median(f.simBare));
}

// Turns of the station and of bare clients, interleaved, `turns` of each.
Figures Interleaved(Session& session, int boxes, int turns, bool window = false) {
    Figures f;
    for (int t = 1; t <= turns; ++t) {
        // Every other turn the other way round, so that a drift of the load falls on both.
        for (const bool isStation : {t % 2 == 1, t % 2 == 0}) {
            const Turn turn =
                isStation ? StationTurn(session, {1, boxes, window, {}}) : BareTurn(session, boxes);
            PrintTurn(isStation ? (window ? "station, window" : "station") : "bare clients", t,
                      turn, session.limit);
            f.Add(turn, isStation);
        }
    }
    f.Rate();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const StationOptions options = ParseStationOptions(argc, argv);
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir temp;
    temp.setAutoRemove(!options.keep);
    Session session{options, temp.path().toStdString(),
                    support::PatternImage(static_cast<std::size_t>(options.romKib) * 1024), 0};
    if (!temp.isValid() ||
        !support::WritePackage(session.work / "package", support::DemoDescriptor, session.rom)) {
        std::fprintf(stderr, "station_bench: cannot write the package\n");
        return 1;
    }
    const std::int64_t blocks = BlocksOfRom(options.romKib);
    session.limit = line_limit::Seconds(line_limit::AnsweredBytes(blocks));
    std::printf(
        "package: rom.bin of %d KiB, %lld blocks; on the line from the box's first answer "
        "to its last report at least %.3f s\n",
        options.romKib, static_cast<long long>(blocks), session.limit);
    if (options.keep) {
        std::printf("work folder: %s\n", session.work.c_str());
    }

    bool ok = true;
    std::map<int, Figures> benches;  // over all loads
    std::map<int, Figures> idle;
    std::vector<int> loads = {0};
    if (options.busy > 0) {
        loads.push_back(options.busy);
    }
    for (const int busy : loads) {
        const BusyProcesses hogs(busy);
        for (const int boxes : options.boxes) {
            std::printf(
                "\n== %d boxes through one station against %d bare clients, %s; load "
                "average %s\n",
                boxes, boxes,
                busy == 0 ? "idle" : (std::to_string(busy) + " busy processes").c_str(),
                LoadAverage().c_str());
            const Figures f = Interleaved(session, boxes, options.turns);
            PrintFigures(f, boxes, session.limit);
            ok = ok && f.ok;
            benches[boxes].Merge(f);
            if (busy == 0) {
                idle[boxes] = f;
            }
        }
    }
    if (options.windowBoxes > 0) {
        std::printf(
            "\n== the station with its window, %d tiles, against %d bare clients, idle; "
            "load average %s\n",
            options.windowBoxes, options.windowBoxes, LoadAverage().c_str());
        const Figures f = Interleaved(session, options.windowBoxes, 1, true);
        PrintFigures(f, options.windowBoxes, session.limit);
        ok = ok && f.ok;
    }
    for (const int boxes : options.scale) {
        if (idle.count(boxes) == 0) {
            std::printf("\n== the scale: %d boxes, idle; load average %s\n", boxes,
                        LoadAverage().c_str());
            idle[boxes] = Interleaved(session, boxes, 1);
            ok = ok && idle[boxes].ok;
        }
    }
    if (options.libraryBoxes > 0) {
        std::printf(
            "\n== a station of %d boxes on a library of their package and one of another model, "
            "against the same on their package alone; load average %s\n",
            options.libraryBoxes, LoadAverage().c_str());
        ok = LibrarySession(session, options.libraryBoxes, options.turns) && ok;
    }
    if (options.databaseBoxes > 0) {
        std::printf(
            "\n== a station of %d boxes, its records to a database of the bench's own: without "
            "a database, with the server up, with the server stopped; load average %s\n",
            options.databaseBoxes, LoadAverage().c_str());
        ok = RecordsSession(session, options.databaseBoxes, options.turns) && ok;
    }
    if (options.fleetStations > 0) {
        std::printf(
            "\n== %d stations of %d boxes on one instrument of %d lines, publishing their live "
            "state with the dashboard's page open, against the same without; load average %s\n",
            options.fleetStations, options.fleetBoxes, options.fleetStations * options.fleetBoxes,
            LoadAverage().c_str());
        ok = FleetSession(session, options.fleetStations, options.fleetBoxes, options.turns) && ok;
    }
    std::printf("\nload average at the end %s\n", LoadAverage().c_str());
    if (idle.empty()) {
        return ok ? 0 : 1;
    }
    std::printf(
        "\nthe scale, idle: boxes, the station's CPU in %% of one core (a box), each box "
        "against the bare median, PSS a box\n");
    for (const auto& [boxes, f] : idle) {
        const double cpu = Median(f.cpuShare);
        std::printf("  %2d  CPU %6.2f %% (%.3f %% a box)  ratio %s  PSS %.2f MiB a box\n", boxes,
                    cpu, cpu / boxes, Spread(f.ratios).c_str(), f.pssMib / boxes);
    }
    std::printf("\n");
    for (const auto& [boxes, f] : benches) {
        const auto [low, high] = std::minmax_element(f.ratios.begin(), f.ratios.end());
        std::printf(
            "station %d boxes: ratio %.3f-%.3f of the bare median, %d of %zu at 0.99 or "
            "more; bare clients %.3f of the line's limit; CPU %.1f %% of one core; PSS "
            "%.1f MiB a box\n",
            boxes, f.ratios.empty() ? 0 : *low, f.ratios.empty() ? 0 : *high,
            AtLeast(f.ratios, RatioTarget), f.ratios.size(), session.limit / Median(f.bare),
            Median(f.cpuShare), f.pssMib / boxes);
    }
    return ok ? 0 : 1;
}
