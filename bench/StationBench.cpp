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

#include <signal.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareClient.h"
#include "bench/BenchLines.h"
#include "bench/BenchOptions.h"
#include "bench/BenchStats.h"
#include "bench/LineLimit.h"
#include "bench/ProcessMemory.h"
#include "bench/RunFigures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageFiles.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Targets.
constexpr double RatioTarget = 0.99;     // each station box against the bare median
constexpr double BareTarget = 0.99;      // each bare client against the line's limit
constexpr double CpuPerBoxTarget = 0.4;  // per cent of one core, the station and its runs
constexpr double PssPerBoxTarget = 4.0;  // MiB, the station and its runs
constexpr auto BoxLimit = std::chrono::minutes(10);

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// One turn: one instrument, its boxes all through one station or all bare clients at once.
struct Turn {
    std::vector<double> seconds;   // each box's time on the line; 0: it did not finish whole
    std::vector<double> lateMs;    // each box: how late the instrument answered, ms a turn
    std::vector<double> clientMs;  // each box: its client's turn, ms on average
    double cpuSeconds = 0;         // the station and its runs; 0 for bare clients
    double ownCpuSeconds = 0;      // the station's own process, without its runs
    double wallSeconds = 0;
    double pssMib = 0;       // the station and its runs at their highest
    double simCpuShare = 0;  // the instrument's CPU, per cent of one core
    bool ok = true;
};

struct Session {
    const StationOptions& options;
    fs::path work;
    std::string rom;
    double limit;  // seconds on the line from the box's first answer to its last report
    int turns = 0;
};

// Reads each box's end from the instrument; `ended(line)` is told of each as it comes.
template <typename Ended>
void CollectEnds(BenchLines& lines, Turn& turn, int boxes, Ended ended) {
    turn.seconds.assign(static_cast<std::size_t>(boxes), 0);
    for (int got = 0; got < boxes; ++got) {
        const auto end = lines.NextEnd(BoxLimit);
        if (!end) {
            break;
        }
        turn.seconds[static_cast<std::size_t>(end->line)] = end->done ? end->seconds : 0;
        if (end->turns > 0) {
            turn.lateMs.push_back(1000 * end->lateSeconds / end->turns);
            turn.clientMs.push_back(1000 * end->clientSeconds / end->turns);
        }
        ended(end->line);
    }
}

void FinishLines(Session& session, BenchLines& lines, Turn& turn) {
    const BenchLines::End end = lines.Finish(session.rom);
    turn.simCpuShare = 100 * end.cpuSeconds / end.wallSeconds;
    for (std::size_t i = 0; i < turn.seconds.size(); ++i) {
        if (!end.intact[i]) {
            turn.seconds[i] = 0;
        }
        turn.ok = turn.ok && turn.seconds[i] > 0;
    }
    if (!turn.ok) {
        std::printf("  a box did not finish whole (see %s)\n", lines.Log().c_str());
    }
}

Turn StationTurn(Session& session, int boxes, bool window) {
    Turn turn;
    const std::string name = "turn" + std::to_string(++session.turns);
    BenchLines lines(session.options.sim, session.work, name, boxes);
    if (!lines.Started()) {
        turn.ok = false;
        return turn;
    }
    std::vector<std::string> arguments = {session.options.downloader, "--station", "--boxes",
                                          std::to_string(boxes)};
    if (!window) {
        arguments.push_back("--no-window");
    }
    std::vector<fs::path> ports;
    for (int i = 0; i < boxes; ++i) {
        // Each port is a link to its box's line; once the box has finished, the link is pointed
        // nowhere, so that the station's next run on that port finds no box.
        ports.push_back(session.work / (name + "-port" + std::to_string(i + 1)));
        fs::create_symlink(lines.Devices()[static_cast<std::size_t>(i)], ports.back());
        arguments.insert(arguments.end(), {"--port", ports.back().string()});
    }
    support::ChildProcess::Setup setup;
    setup.workDir = (session.work / "package").string();
    setup.stderrPath = (session.work / (name + "-station.log")).string();
    setup.environment = {"XDG_CONFIG_HOME=" + (session.work / "config").string(),
                         "XDG_CONFIG_DIRS=" + (session.work / "xdg").string()};
    const auto started = Clock::now();
    support::ChildProcess station(arguments, setup);
    PssPeak pss(station.Pid());
    CollectEnds(lines, turn, boxes, [&](int line) {
        const fs::path& port = ports[static_cast<std::size_t>(line)];
        const fs::path fresh = port.string() + ".new";
        std::error_code error;
        fs::create_symlink(session.work / "nowhere", fresh, error);
        fs::rename(fresh, port, error);
    });
    // Read as the last box ends, while the station still runs.
    turn.ownCpuSeconds = std::max(0.0, station.CpuSecondsSoFar());
    turn.pssMib = static_cast<double>(pss.Stop()) / 1024;
    const int status = station.Wait();
    turn.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    turn.cpuSeconds = support::CpuSeconds(station.Usage());
    turn.ok = status == 0;
    if (!turn.ok) {
        std::printf("  the station ended with status %d (see %s)\n", status,
                    setup.stderrPath.c_str());
    }
    FinishLines(session, lines, turn);
    return turn;
}

Turn BareTurn(Session& session, int boxes) {
    Turn turn;
    const std::string name = "turn" + std::to_string(++session.turns);
    BenchLines lines(session.options.sim, session.work, name, boxes);
    if (!lines.Started()) {
        turn.ok = false;
        return turn;
    }
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < boxes; ++i) {
        clients.emplace_back([&, i] {
            RunFigures figures;
            BareUpgrade(lines.Devices()[static_cast<std::size_t>(i)], session.options.romKib,
                        figures);
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    turn.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    CollectEnds(lines, turn, boxes, [](int) {});
    FinishLines(session, lines, turn);
    return turn;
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

void PrintTurn(const char* what, int number, const Turn& turn, double limit) {
    std::vector<double> shares;
    for (const double s : turn.seconds) {
        shares.push_back(s > 0 ? limit / s : 0);
    }
    std::printf("  turn %d, %-16s of the line's limit %s; the instrument %.2f %% of one core",
                number, what, Spread(shares).c_str(), turn.simCpuShare);
    if (turn.cpuSeconds > 0) {
        std::printf(
            "; the station %.3f s = %.2f %% of one core (its own process %.3f s), PSS "
            "%.1f MiB",
            turn.cpuSeconds, 100 * turn.cpuSeconds / turn.wallSeconds, turn.ownCpuSeconds,
            turn.pssMib);
    }
    std::printf(
        "\n    a turn, median of the boxes: the client's %.3f ms (longest %.3f), the "
        "instrument late %.3f ms\n",
        Median(turn.clientMs),
        turn.clientMs.empty() ? 0 : *std::max_element(turn.clientMs.begin(), turn.clientMs.end()),
        Median(turn.lateMs));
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
                isStation ? StationTurn(session, boxes, window) : BareTurn(session, boxes);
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
