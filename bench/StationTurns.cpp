/*
 * Runs one turn of the station bench against a BenchLines instrument that has one line per box.
 * The boxes are driven either by stb-downloader station processes, each given its own range of
 * ports, or by one thread per bare client running BareUpgrade. CollectEnds reads each box's end
 * from the instrument into Turn::seconds, indexed by line. FinishLines then zeroes the boxes the
 * instrument found not intact and sets ok. Session::turns is advanced once per turn to name the
 * turn's files. PrintTurn shows a turn as shares of the line's limit.
 */
#include "bench/StationTurns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/BareClient.h"
#include "bench/BenchLines.h"
#include "bench/BenchStats.h"
#include "bench/LineLimit.h"
#include "bench/ProcessMemory.h"
#include "bench/RunFigures.h"
#include "tests/support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest wait for any one box's end; if it passes, collection stops.
constexpr auto BoxLimit = std::chrono::minutes(10);

// Reads each box's end from the instrument; `ended(line)` is told of each as it comes.
template <typename Ended>
void CollectEnds(BenchLines& lines, Turn& turn, int boxes, Ended ended) {
    // Presized with zeros, so a box whose end never comes keeps 0 and fails the check in
    // FinishLines.
    turn.seconds.assign(static_cast<std::size_t>(boxes), 0);
    for (int got = 0; got < boxes; ++got) {
        const auto end = lines.NextEnd(BoxLimit);
        // A timeout or a closed instrument ends reading; the boxes not yet seen stay at 0.
        if (!end) {
            break;
        }
        // Stored by line, not by arrival order. A box that ended but was not done counts 0.
        turn.seconds[static_cast<std::size_t>(end->line)] = end->done ? end->seconds : 0;
        // Averages per exchange, in ms, only for boxes that had at least one, so nothing divides
        // by zero: 0.5 s late over 1000 exchanges is 0.5 ms.
        if (end->turns > 0) {
            turn.lateMs.push_back(1000 * end->lateSeconds / end->turns);
            turn.clientMs.push_back(1000 * end->clientSeconds / end->turns);
        }
        ended(end->line);
    }
}

void FinishLines(Session& session, BenchLines& lines, Turn& turn) {
    const BenchLines::End end = lines.Finish(session.rom);
    // The instrument's CPU as a percentage of its own wall time.
    turn.simCpuShare = 100 * end.cpuSeconds / end.wallSeconds;
    for (std::size_t i = 0; i < turn.seconds.size(); ++i) {
        if (!end.intact[i]) {
            turn.seconds[i] = 0;
        }
        // Any box at 0 fails the turn, whether it never ended, was not done, or was not intact.
        turn.ok = turn.ok && turn.seconds[i] > 0;
    }
    if (!turn.ok) {
        std::printf("  a box did not finish whole (see %s)\n", lines.Log().c_str());
    }
}

}  // namespace

Turn StationTurn(Session& session, const StationSetup& setup) {
    Turn turn;
    turn.stations = setup.stations;
    // Pre-increment, so the first turn is turn1; station and bare turns share one numbering, and
    // their files never clash.
    const std::string name = "turn" + std::to_string(++session.turns);
    turn.name = name;
    // One instrument line for every box of every station.
    const int boxes = setup.stations * setup.boxes;
    BenchLines lines(session.options.sim, session.work, name, boxes);
    if (!lines.Started()) {
        turn.ok = false;
        return turn;
    }
    std::vector<fs::path> ports;
    for (int i = 0; i < boxes; ++i) {
        // Each port is a link to its box's line; once the box has finished, the link is pointed
        // nowhere, so that the station's next run on that port finds no box.
        ports.push_back(session.work / (name + "-port" + std::to_string(i + 1)));
        fs::create_symlink(lines.Devices()[static_cast<std::size_t>(i)], ports.back());
    }
    struct Station {
        std::string log;
        std::unique_ptr<support::ChildProcess> process;
        std::unique_ptr<PssPeak> pss;
    };
    std::vector<Station> stations;
    const auto started = Clock::now();
    for (int s = 0; s < setup.stations; ++s) {
        std::vector<std::string> arguments = {session.options.downloader, "--station", "--boxes",
                                              std::to_string(setup.boxes)};
        if (!setup.window) {
            arguments.push_back("--no-window");
        }
        // Station s takes ports s*boxes to (s+1)*boxes-1: with 2 stations of 3 boxes, the second
        // takes indices 3 to 5.
        for (int i = s * setup.boxes; i < (s + 1) * setup.boxes; ++i) {
            arguments.insert(arguments.end(),
                             {"--port", ports[static_cast<std::size_t>(i)].string()});
        }
        if (setup.arguments) {
            // Extra arguments chosen for this station's index and turn name, placed after the
            // ports.
            const auto more = setup.arguments(s, name);
            arguments.insert(arguments.end(), more.begin(), more.end());
        }
        support::ChildProcess::Setup child;
        child.workDir = (session.work / "package").string();
        child.stderrPath =
            (session.work / (name + "-station" + std::to_string(s + 1) + ".log")).string();
        // Its own settings and data folders: no setting of this machine's user changes the turn,
        // and a record written without --record stays in the work folder.
        child.environment = {"XDG_CONFIG_HOME=" + (session.work / "config").string(),
                             "XDG_CONFIG_DIRS=" + (session.work / "xdg").string(),
                             "XDG_DATA_HOME=" + (session.work / "data").string()};
        Station& station = stations.emplace_back();
        station.log = child.stderrPath;
        station.process = std::make_unique<support::ChildProcess>(arguments, child);
        // Sampling starts right after the spawn, so the peak covers the whole run.
        station.pss = std::make_unique<PssPeak>(station.process->Pid());
    }
    CollectEnds(lines, turn, boxes, [&](int line) {
        const fs::path& port = ports[static_cast<std::size_t>(line)];
        const fs::path fresh = port.string() + ".new";
        std::error_code error;
        // The dead link is made under another name and renamed over the port, so the port is
        // swapped in one step. Errors go to `error` and are not checked.
        fs::create_symlink(session.work / "nowhere", fresh, error);
        fs::rename(fresh, port, error);
    });
    // Read as the last box ends, while the stations still run.
    for (Station& station : stations) {
        // A negative reading counts as zero.
        turn.ownCpuSeconds += std::max(0.0, station.process->CpuSecondsSoFar());
        // KiB to MiB, summed over the stations.
        turn.pssMib += static_cast<double>(station.pss->Stop()) / 1024;
    }
    for (Station& station : stations) {
        // Waited on only after every station's readings; the stations are not terminated, so each
        // must exit by itself.
        const int status = station.process->Wait();
        turn.cpuSeconds += support::CpuSeconds(station.process->Usage());
        if (status != 0) {
            turn.ok = false;
            std::printf("  a station ended with status %d (see %s)\n", status, station.log.c_str());
        }
    }
    // Runs from just before the first station was spawned to the exit of the last.
    turn.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    FinishLines(session, lines, turn);
    return turn;
}

Turn BareTurn(Session& session, int boxes) {
    Turn turn;
    const std::string name = "turn" + std::to_string(++session.turns);
    turn.name = name;
    BenchLines lines(session.options.sim, session.work, name, boxes);
    if (!lines.Started()) {
        turn.ok = false;
        return turn;
    }
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < boxes; ++i) {
        // The threads borrow `lines` and `session` by reference, which is why all are joined
        // before `lines` is read again. The figures are thrown away: the times come from the
        // instrument.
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
    // Read after every client has been joined, so no port needs redirecting.
    CollectEnds(lines, turn, boxes, [](int) {});
    FinishLines(session, lines, turn);
    return turn;
}

void PrintTurn(const char* what, int number, const Turn& turn, double limit) {
    std::vector<double> shares;
    for (const double s : turn.seconds) {
        // An unfinished box shows a share of 0 instead of a division by zero.
        shares.push_back(s > 0 ? limit / s : 0);
    }
    std::printf("  turn %d, %-16s of the line's limit %s; the instrument %.2f %% of one core",
                number, what, Spread(shares).c_str(), turn.simCpuShare);
    // Only station turns set `stations`, so bare turns print no station CPU or PSS.
    if (turn.stations > 0) {
        std::printf(
            "; the %s %.3f s = %.2f %% of one core (%s %.3f s), PSS "
            "%.1f MiB",
            turn.stations == 1 ? "station" : "stations", turn.cpuSeconds,
            100 * turn.cpuSeconds / turn.wallSeconds,
            turn.stations == 1 ? "its own process" : "their own processes", turn.ownCpuSeconds,
            turn.pssMib);
    }
    std::printf(
        "\n    a turn, median of the boxes: the client's %.3f ms (longest %.3f), the "
        "instrument late %.3f ms\n",
        Median(turn.clientMs),
        turn.clientMs.empty() ? 0 : *std::max_element(turn.clientMs.begin(), turn.clientMs.end()),
        Median(turn.lateMs));
}
