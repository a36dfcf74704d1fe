/*
 * Runs station_bench's database turns against a PostgreSQL cluster that each session starts for
 * itself. RecordsSession runs one station without --database, with it, and with the server
 * stopped, and checks each turn through Rows, which counts the rows in stb_runs, and Waiting,
 * which counts the box records still undelivered in the record file. FleetSession keeps
 * stb-dashboard and a headless browser page up through every turn and measures their CPU, and the
 * server's, with TreeCpuSeconds around each StationTurn. Both sessions report each turn with
 * PrintTurn and each kind with PrintKinds.
 */
#include "bench/DatabaseSessions.h"

#include <QString>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/ProcessMemory.h"
#include "bench/RunFigures.h"
#include "bench/SessionKinds.h"
#include "records/Database.h"
#include "tests/dashboard/HeadlessBrowser.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows in stb_runs, all or those of one station; nothing when the server cannot be asked. A
// server on which no record has arrived yet has no table: no rows.
std::optional<long long> Rows(const std::string& conninfo, const std::string& station = {}) {
    std::string problem;
    const auto connection = records::Connection::Open(conninfo, problem);
    if (!connection) {
        std::printf("  the server cannot be asked: %s\n", problem.c_str());
        return std::nullopt;
    }
    // to_regclass yields NULL for a table that does not exist, so this checks for stb_runs without
    // raising an error. PostgreSQL's text for true is "t", so any other answer means there is no
    // table and therefore 0 rows.
    const records::Answer exists = connection->Run("SELECT to_regclass('stb_runs') IS NOT NULL");
    if (!exists.ok || exists.rows.empty()) {
        return std::nullopt;
    }
    if (exists.rows[0][0] != "t") {
        return 0;
    }
    // With a station name, a bound parameter limits the count to that station's rows, so turns run
    // under other names do not add to it.
    const records::Answer answer =
        station.empty()
            ? connection->Run("SELECT count(*) FROM stb_runs")
            : connection->Run("SELECT count(*) FROM stb_runs WHERE station_name = $1", {station});
    if (!answer.ok || answer.rows.empty()) {
        return std::nullopt;
    }
    // count(*) comes back as text and is converted here.
    return std::stoll(answer.rows[0][0]);
}

std::string Text(std::optional<long long> rows) {
    return rows ? std::to_string(*rows) : "unknown";
}

// The box records in a record file that have not been delivered: those after the offset that
// FILE.delivered gives (the station's summary line is never delivered and is not counted).
long long Waiting(const std::filesystem::path& file) {
    std::ifstream delivered(file.string() + ".delivered");
    long long offset = 0;
    // When there is no .delivered file, or it holds no number, the offset stays 0 and every box
    // record in the file counts as waiting. For example, 16 box lines and a summary line with
    // nothing delivered give 16.
    if (!(delivered >> offset)) {
        offset = 0;
    }
    std::ifstream in(file);
    in.seekg(offset);
    long long waiting = 0;
    for (std::string line; std::getline(in, line);) {
        // Empty lines are skipped, and so is the station's summary line, which starts with
        // {"station":.
        waiting += !line.empty() && !line.starts_with("{\"station\":") ? 1 : 0;
    }
    return waiting;
}

// The server's main process, from its pid file; 0 when it is not running.
pid_t ServerPid(const support::PgCluster& cluster) {
    // PostgreSQL writes the postmaster's pid as the first line of postmaster.pid in its data
    // folder. When the file cannot be read, the read fails and 0 is returned.
    std::ifstream in(cluster.Folder() + "/data/postmaster.pid");
    pid_t pid = 0;
    return in >> pid ? pid : 0;
}

}  // namespace

bool RecordsSession(Session& session, int boxes, int turns) {
    support::PgCluster cluster;
    if (!cluster.Ready()) {
        std::printf("  no database server: %s\n", cluster.Problem().c_str());
        return false;
    }
    const std::string conninfo = cluster.ConnInfo();
    // The enum values also index kinds: Without is 0, Up is 1 and Down is 2.
    enum Which { Without, Up, Down };
    std::vector<Kind> kinds = {
        Kind("without a database:"),
        Kind("--database, server up:"),
        Kind("--database, server stopped:"),
    };
    for (int t = 1; t <= turns; ++t) {
        // Every other turn the other way round, so that a drift of the load falls on all three.
        const std::vector<Which> order = t % 2 == 1 ? std::vector<Which>{Without, Up, Down}
                                                    : std::vector<Which>{Down, Up, Without};
        for (const Which which : order) {
            std::string station;
            std::filesystem::path recordFile;
            // The callback builds the station's extra arguments from the turn's name. A station
            // name of "bench " plus the turn's name keeps each turn's rows apart in stb_runs, and
            // the record file is named for the turn as well.
            StationSetup setup{1, boxes, false, [&](int, const std::string& turn) {
                                   station = "bench " + turn;
                                   recordFile = session.work / (turn + "-records.jsonl");
                                   std::vector<std::string> more = {"--record", recordFile.string(),
                                                                    "--station-name", station};
                                   if (which != Without) {
                                       more.insert(more.end(), {"--database", conninfo});
                                   }
                                   return more;
                               }};
            // The server is stopped just before the station starts and started again right after
            // the turn ends. Only this turn sees the server down, and the next Up turn finds it
            // running; if the restart fails, the session ends with false.
            if (which == Down) {
                cluster.Stop();
            }
            const Turn turn = StationTurn(session, setup);
            if (which == Down && !cluster.Start()) {
                std::printf("  the server did not start again: %s\n", cluster.Log().c_str());
                return false;
            }
            Kind& kind = kinds[which];
            PrintTurn(kind.label, t, turn, session.limit);
            // Up, every record has arrived by the station's end; otherwise every one waits.
            const std::optional<long long> rows = Rows(conninfo, station);
            const long long waiting = Waiting(recordFile);
            // rows is an optional, so a server that could not be asked never compares equal, and
            // the turn counts as unexpected. With 16 boxes, an Up turn expects 16 rows and 0
            // waiting, and the other two kinds expect 0 rows and 16 waiting.
            const bool expected =
                which == Up ? rows == boxes && waiting == 0 : rows == 0 && waiting == boxes;
            std::printf(
                "    at the station's end: rows in stb_runs %s of %d; records waiting in "
                "its record file %lld%s\n",
                Text(rows).c_str(), boxes, waiting, expected ? "" : " (NOT as they should be)");
            kind.Add(turn);
            // A kind stays ok only while every one of its turns has been as expected.
            kind.ok = kind.ok && expected;
        }
    }
    PrintKinds(kinds, session.limit, "without");
    return std::all_of(kinds.begin(), kinds.end(), [](const Kind& k) { return k.ok; });
}

bool FleetSession(Session& session, int stations, int boxes, int turns) {
    support::PgCluster cluster;
    if (!cluster.Ready()) {
        std::printf("  no database server: %s\n", cluster.Problem().c_str());
        return false;
    }
    const std::string conninfo = cluster.ConnInfo();
    support::ChildProcess::Setup setup;
    setup.stderrPath = (session.work / "dashboard.log").string();
    // Listening on port 0 lets the system choose the port, so the page's URL is taken from the
    // dashboard's "serving" line below.
    support::ChildProcess dashboard(
        {STB_DASHBOARD_PROGRAM, "--database", conninfo, "--listen", "127.0.0.1:0"}, setup);
    const std::string serving = "stb-dashboard: serving ";
    const auto said = dashboard.ReadLine(std::chrono::seconds(20));
    // rfind at position 0 checks that the line starts with the prefix; the rest of the line is the
    // URL.
    if (!said || said->rfind(serving, 0) != 0) {
        std::printf("  stb-dashboard did not serve (see %s)\n", setup.stderrPath.c_str());
        return false;
    }
    const std::string url = said->substr(serving.size());
    HeadlessBrowser browser;
    if (!browser.Ready() || !browser.Navigate(QString::fromStdString(url))) {
        std::printf("  the page did not open: %s\n", browser.Problem().toStdString().c_str());
        return false;
    }
    // The page says "live" once it follows the server; it is left a moment to settle after that,
    // so that its first drawing falls on no turn.
    const bool live =
        browser.WaitFor("document.getElementById('link').textContent === 'live'", 20000);
    QThread::sleep(2);
    std::printf("  stb-dashboard serving %s, the page open in headless chromium%s\n", url.c_str(),
                live ? ", live" : ", NOT live");

    // The CPU of the dashboard, the server and the browser over each kind of turn.
    struct Load {
        std::vector<double> dashboard, server, browser;
    };
    std::vector<Kind> kinds = {Kind("without a database:"), Kind("publishing, the page open:")};
    std::vector<Load> loads(2);
    for (int t = 1; t <= turns; ++t) {
        // Odd turns run without publishing first and even turns run publishing first, so a drift
        // in the machine's load falls on both kinds.
        for (const bool publishing : {t % 2 == 0, t % 2 == 1}) {
            const StationSetup fleet{
                stations, boxes, false, [&](int s, const std::string& turn) {
                    std::vector<std::string> more = {
                        "--record",
                        (session.work / (turn + "-records" + std::to_string(s + 1) + ".jsonl"))
                            .string(),
                        "--station-name", "bench " + std::to_string(s + 1)};
                    if (publishing) {
                        more.insert(more.end(), {"--database", conninfo});
                    }
                    return more;
                }};
            // Rows is called here without a station name, so the row counts before and after span
            // all the fleet's stations.
            const std::optional<long long> rowsBefore = Rows(conninfo);
            const pid_t server = ServerPid(cluster);
            const double dashboardBefore = TreeCpuSeconds(dashboard.Pid());
            const double serverBefore = TreeCpuSeconds(server);
            const double browserBefore = TreeCpuSeconds(static_cast<pid_t>(browser.Pid()));
            const auto started = Clock::now();
            const Turn turn = StationTurn(session, fleet);
            const double wall = std::chrono::duration<double>(Clock::now() - started).count();
            // Each share is the CPU seconds used during the turn over its wall time, as a
            // percentage of one core; 3 s of CPU over a 60 s turn gives 5.
            const double shares[] = {
                100 * (TreeCpuSeconds(dashboard.Pid()) - dashboardBefore) / wall,
                100 * (TreeCpuSeconds(server) - serverBefore) / wall,
                100 * (TreeCpuSeconds(static_cast<pid_t>(browser.Pid())) - browserBefore) / wall};
            // Index 1 holds the publishing turns and index 0 the turns without, matching the order
            // of kinds.
            Kind& kind = kinds[publishing ? 1 : 0];
            Load& load = loads[publishing ? 1 : 0];
            load.dashboard.push_back(shares[0]);
            load.server.push_back(shares[1]);
            load.browser.push_back(shares[2]);
            PrintTurn(kind.label, t, turn, session.limit);
            const std::optional<long long> rowsAfter = Rows(conninfo);
            // Counts the station cards and record rows the page shows, to see whether the
            // dashboard's live state reached it.
            const int cards =
                browser.Evaluate("document.querySelectorAll('#stations .station').length").toInt();
            const int shown =
                browser.Evaluate("document.querySelectorAll('#records tbody tr').length").toInt();
            std::printf(
                "    over its %.1f s, %% of one core: stb-dashboard %.2f, the server %.2f, the "
                "browser %.2f; rows in stb_runs %s more (of %d boxes); the page shows %d stations "
                "and %d records\n",
                wall, shares[0], shares[1], shares[2],
                rowsBefore && rowsAfter ? std::to_string(*rowsAfter - *rowsBefore).c_str()
                                        : "unknown",
                stations * boxes, cards, shown);
            kind.Add(turn);
            // Publishing, every box's record reaches the server; without, none.
            kind.ok = kind.ok && rowsBefore && rowsAfter &&
                      *rowsAfter - *rowsBefore == (publishing ? stations * boxes : 0);
        }
    }
    PrintKinds(kinds, session.limit, "without");
    // Prints each kind's median CPU shares after PrintKinds' timing summary.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::printf(
            "  %-28s stb-dashboard %.2f %% of one core, the server %.2f %%, the browser %.2f %% "
            "(medians of the turns)\n",
            kinds[i].label, Median(loads[i].dashboard), Median(loads[i].server),
            Median(loads[i].browser));
    }
    return std::all_of(kinds.begin(), kinds.end(), [](const Kind& k) { return k.ok; });
}
