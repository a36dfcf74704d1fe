// station_bench: boxes on as many paced lines at once, all through one headless station
// (stb-downloader --station --no-window), then as many bare system-call clients at once on fresh
// lines: each station box's efficiency against the bare clients' median, and the CPU of the
// station with all its runs. Nothing is asserted: the machine is shared, so the station is
// compared with bare clients of the same session.
//
//   station_bench [--boxes N] [--rom-kib K] [--keep] [--database | --database-down]
//                                                         defaults: 16 boxes, 256 KiB
//
// --database: the station delivers its records to a PostgreSQL server of the bench's own;
// --database-down: to one that has been stopped, so that every record waits.
//
// A box's time is the station's own figure: from the box's answer to the greeting to its
// outcome. A bare client's is from its first greeting to the last report, so the bare client
// carries its greeting's few bytes more.

#include <signal.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareClient.h"
#include "bench/BenchBox.h"
#include "bench/BenchOptions.h"
#include "bench/LineLimit.h"
#include "bench/RunFigures.h"
#include "records/Database.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PgCluster.h"

namespace {

namespace fs = std::filesystem;

constexpr double RatioTarget = 0.99;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Number(const char* text, int lowest, int highest) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < lowest || value > highest) {
        std::fprintf(stderr, "station_bench: %s is not a number from %d to %d\n", text, lowest,
                     highest);
        std::exit(2);
    }
    return static_cast<int>(value);
}

}  // namespace

std::string LoadAverage() {
    FILE* file = std::fopen("/proc/loadavg", "r");
    char text[32] = "unknown";
    if (file != nullptr) {
        if (std::fscanf(file, "%31s", text) != 1) {
            std::snprintf(text, sizeof text, "unknown");
        }
        std::fclose(file);
    }
    return text;
}

int main(int argc, char** argv) {
    int boxes = 16;
    std::string database;
    BenchOptions options;
    options.romKib = 256;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--boxes" && i + 1 < argc) {
            boxes = Number(argv[++i], 1, 64);
        } else if (arg == "--rom-kib" && i + 1 < argc) {
            options.romKib = Number(argv[++i], 65, 65536);
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--database" || arg == "--database-down") {
            database = arg;
        } else {
            std::fprintf(stderr,
                         "usage: station_bench [--boxes N] [--rom-kib K] [--keep] [--database | "
                         "--database-down]\n");
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir temp;
    temp.setAutoRemove(!options.keep);
    const fs::path work = temp.path().toStdString();
    const std::string rom = support::PatternImage(static_cast<std::size_t>(options.romKib) * 1024);
    if (!temp.isValid() || !support::WritePackage(work / "package", support::DemoDescriptor, rom)) {
        std::fprintf(stderr, "station_bench: cannot write the package\n");
        return 1;
    }
    const std::int64_t blocks = BlocksOfRom(options.romKib);
    const double limit = line_limit::Seconds(line_limit::UpgradeBytes(blocks));
    std::printf("package: rom.bin of %d KiB, %lld blocks; the line's limit for an upgrade %.3f s\n",
                options.romKib, static_cast<long long>(blocks), limit);
    if (options.keep) {
        std::printf("work folder: %s\n", work.c_str());
    }

    // The station's boxes.
    std::printf("== %d boxes on %d paced lines through one station; load average %s\n", boxes,
                boxes, LoadAverage().c_str());
    std::vector<std::unique_ptr<BenchBox>> lines;
    std::vector<std::string> links;
    std::vector<std::string> arguments = {options.downloader, "--station", "--no-window", "--boxes",
                                          std::to_string(boxes)};
    for (int i = 0; i < boxes; ++i) {
        lines.push_back(std::make_unique<BenchBox>(
            options, work, "station-box" + std::to_string(i + 1), BenchLine::Paced));
        if (!lines.back()->Started()) {
            return 1;
        }
        // Each port is a link to its box's line: once the box has finished and its stb-sim ends,
        // the link is pointed nowhere, so that the station's next run never opens a
        // pseudo-terminal that the system has given to another program meanwhile.
        const fs::path link = work / ("port" + std::to_string(i + 1));
        fs::create_symlink(lines.back()->Device(), link);
        links.push_back(link.string());
        arguments.push_back("--port");
        arguments.push_back(link.string());
    }
    std::unique_ptr<support::PgCluster> cluster;
    if (!database.empty()) {
        cluster = std::make_unique<support::PgCluster>();
        if (!cluster->Ready()) {
            std::fprintf(stderr, "station_bench: %s\n", cluster->Problem().c_str());
            return 1;
        }
        if (database == "--database-down") {
            cluster->Stop();
        }
        std::printf("  with --database (%s)\n",
                    database == "--database" ? "the server up" : "the server stopped");
        arguments.insert(arguments.end(), {"--database", cluster->ConnInfo(), "--record",
                                           (work / "records.jsonl").string()});
    }
    support::ChildProcess::Setup setup;
    setup.workDir = (work / "package").string();
    setup.stderrPath = (work / "station.log").string();
    setup.environment = {"XDG_CONFIG_HOME=" + (work / "config").string(),
                         "XDG_CONFIG_DIRS=" + (work / "xdg").string()};
    const auto started = std::chrono::steady_clock::now();
    support::ChildProcess station(arguments, setup);
    std::map<std::string, double> seconds;
    std::map<std::string, std::string> outcomes;
    while (static_cast<int>(seconds.size()) < boxes) {
        const auto line = station.ReadLine(std::chrono::minutes(10));
        if (!line) {
            break;
        }
        // port  box  outcome  seconds
        const std::size_t first = line->find("  ");
        const std::size_t last = line->rfind("  ");
        const std::size_t outcome = line->rfind("  ", last - 1);
        if (first == std::string::npos || last == first) {
            continue;
        }
        const std::string port = line->substr(0, first);
        seconds[port] = std::atof(line->substr(last + 2).c_str());
        outcomes[port] = line->substr(outcome + 2, last - outcome - 2);
        const fs::path nowhere = work / "nowhere";
        const fs::path fresh = port + ".new";
        std::error_code error;
        fs::create_symlink(nowhere, fresh, error);
        fs::rename(fresh, port, error);
    }
    const int status = station.Wait();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = support::CpuSeconds(station.Usage());
    if (cluster) {
        if (database == "--database-down") {
            cluster->Start();
        }
        std::string problem;
        const auto connection = records::Connection::Open(cluster->ConnInfo(), problem);
        const records::Answer rows =
            connection ? connection->Run("SELECT count(*) FROM stb_runs") : records::Answer{};
        std::printf("  rows in stb_runs at the station's end: %s of %d boxes\n",
                    rows.ok ? rows.rows[0][0].c_str() : "none (no table)", boxes);
    }

    bool ok = status == 0;
    std::vector<bool> intact;
    for (const auto& box : lines) {
        RunFigures figures;
        intact.push_back(box->Finish(figures, rom).Good());
    }

    // The bare clients, all at once.
    std::vector<RunFigures> bares(static_cast<std::size_t>(boxes));
    std::vector<std::thread> threads;
    for (int i = 0; i < boxes; ++i) {
        threads.emplace_back([&, i] {
            bares[static_cast<std::size_t>(i)] =
                RunBare(options, work, "bare" + std::to_string(i + 1));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<double> bareEfficiencies;
    for (const RunFigures& bare : bares) {
        ok = ok && bare.ok;
        if (bare.ok) {
            bareEfficiencies.push_back(limit / bare.wallSeconds);
        }
    }
    const double bareEfficiency = Median(bareEfficiencies);
    std::printf("  %d bare clients at once after it: median %.3f %% of the limit\n", boxes,
                100 * bareEfficiency);
    int met = 0;
    for (int i = 0; i < boxes; ++i) {
        const std::string& port = links[static_cast<std::size_t>(i)];
        const auto time = seconds.find(port);
        if (time == seconds.end() || time->second <= 0) {
            std::printf("  box %2d on %s: no figure (station status %d)\n", i + 1,
                        lines[static_cast<std::size_t>(i)]->Device().c_str(), status);
            ok = false;
            continue;
        }
        const double ratio = limit / time->second / bareEfficiency;
        met += ratio >= RatioTarget ? 1 : 0;
        ok = ok && intact[static_cast<std::size_t>(i)] && outcomes[port] == "upgraded";
        std::printf(
            "  box %2d  %8.2f s = %.3f %% of the limit; against bare %.4f (target >= "
            "%.2f: %s); %s, image %s\n",
            i + 1, time->second, 100 * limit / time->second, ratio, RatioTarget,
            ratio >= RatioTarget ? "met" : "MISSED", outcomes[port].c_str(),
            intact[static_cast<std::size_t>(i)] ? "received whole" : "NOT RECEIVED WHOLE");
    }
    std::printf("  %d of %d boxes met the target\n", met, boxes);
    std::printf("  the station and all its runs: CPU %.3f s = %.2f %% of one core over %.2f s\n",
                cpu, 100 * cpu / wall, wall);
    return ok ? 0 : 1;
}
