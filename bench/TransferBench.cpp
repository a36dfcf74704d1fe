// transfer_bench: whole upgrades against the stb-sim program, timed, with their figures printed
// next to their targets. Nothing is asserted: the machine is shared, so tools are compared by
// ratios within one run.
//
// Runs (each with a fresh stb-sim and checks that the box received exactly the image):
//   unpaced   the upgrade handlers and the serial link in this process, stb-sim --fast: what
//             the tool itself costs per MiB;
//   paced     the same at 115200 baud 8N1 (stb-sim --line-rate, both directions), set against
//             the line's limit and against a bare system-call client right after;
//   shipped   stb-downloader as shipped, with its window, on the paced line, right before the
//             bare client: its efficiency against the bare client's, and its CPU; then with
//             --no-window, for what its window costs;
//   start-up  stb-downloader from exec to the first byte of its first greeting on the line;
//   side by side  several copies of stb-downloader on as many paced lines at once, then as many
//             bare clients at once: each copy against the bare clients, and the copies' CPU;
//   memory    stb-downloader's peak memory in an unpaced upgrade;
//   adapter   stb-downloader as shipped on the paced line straight from the pseudo-terminal, then
//             through a model USB serial adapter (stb-sim --adapter-latency-ms) whose latency
//             timer is at FTDI's default of 16 ms, then at 1 ms: what a technician's adapter
//             costs an upgrade;
//   outside   pairs of stb-downloader with its window and the bare client, in turn, each through
//             line_relay to an instant stb-sim, timed on the line from the box's side (the start
//             word's first bit to the last report's last bit), first on an idle machine, then
//             beside busy processes; each also by its own clock, as the runs above are timed.
// The box thinks for no time at all (no reply delay, flash steps of no length), so that all the
// time that is not the line's is the client's. stb-sim runs at real-time priority where the
// system permits it; the clients run at normal priority, as on a technician's computer.

#include <signal.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareClient.h"
#include "bench/BenchOptions.h"
#include "bench/BenchStats.h"
#include "bench/HandlerRun.h"
#include "bench/LineLimit.h"
#include "bench/RunFigures.h"
#include "bench/ShippedRuns.h"
#include "link/LinkConstants.h"
#include "package/PackageConstants.h"
#include "tests/support/PackageFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr double Mebi = 1024.0 * 1024.0;
constexpr double Mega = 1e6;

// Targets.
constexpr double PacedShareTarget = 99.5;     // per cent of the line's limit, handlers alone
constexpr double CpuShareTarget = 1.0;        // per cent of wall time, handlers alone, paced
constexpr double ShippedRatioTarget = 0.998;  // efficiency against the bare client's
constexpr double ShippedCpuTarget = 0.5;      // per cent of one core while the image goes out
constexpr double UnpacedTarget = 10.0;        // MB/s
constexpr double RssTarget = 60.0;            // MB

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

void PrintSim(const RunFigures& f) {
    std::printf("  stb-sim CPU               %8.3f s, %s\n", f.simCpuSeconds,
                f.simRealTime ? "at real-time priority (SCHED_FIFO)" : "at normal priority");
}

bool Unpaced(const BenchOptions& options, const fs::path& work) {
    const std::string load = LoadAverage();
    const RunFigures f = RunHandlers(options, work, false);
    if (f.ok) {
        const double bytes = static_cast<double>(f.blocks) * package::BlockSize;
        const double mbPerS = bytes / Mega / f.wallSeconds;
        std::printf("\nunpaced (stb-sim --fast), the handlers in this process; load average %s\n",
                    load.c_str());
        std::printf("  wall time                 %8.3f s\n", f.wallSeconds);
        std::printf("  image sent                %8.2f MB/s    target >= %.0f MB/s: %s\n", mbPerS,
                    UnpacedTarget, Verdict(mbPerS >= UnpacedTarget));
        std::printf("  tool CPU                  %8.3f s, %.4f s per MiB\n", f.toolCpuSeconds,
                    f.toolCpuSeconds / (bytes / Mebi));
        PrintSim(f);
    }
    return f.ok;
}

bool Paced(const BenchOptions& options, const fs::path& work) {
    const std::string load = LoadAverage();
    const RunFigures f = RunHandlers(options, work, true);
    const RunFigures bare = RunBare(options, work, "bare-after-handlers");
    if (!f.ok || !bare.ok) {
        return false;
    }
    const double limit = line_limit::Seconds(line_limit::UpgradeBytes(f.blocks));
    const auto perBlockMs = [&](double wall) {
        return 1000 * (wall - limit) / static_cast<double>(f.blocks);
    };
    const double share = 100 * limit / f.wallSeconds;
    const double cpuShare = 100 * f.toolCpuSeconds / f.wallSeconds;
    std::printf(
        "\npaced (stb-sim --line-rate, %d baud 8N1), the handlers in this process; load average "
        "%s\n",
        serial::BaudRate, load.c_str());
    std::printf("  wall time                 %8.3f s\n", f.wallSeconds);
    std::printf("  protocol limit            %8.3f s    both directions; box think time 0\n",
                limit);
    std::printf("  limit / wall              %8.2f %%     target >= %.1f %%: %s\n", share,
                PacedShareTarget, Verdict(share >= PacedShareTarget));
    std::printf("  time above the limit      %8.3f ms per block\n", perBlockMs(f.wallSeconds));
    std::printf("  tool CPU                  %8.3f s = %.3f %% of wall    target <= %.0f %%: %s\n",
                f.toolCpuSeconds, cpuShare, CpuShareTarget, Verdict(cpuShare <= CpuShareTarget));
    PrintSim(f);
    std::printf(
        "  the same by bare system calls, right after: %.3f s, %.2f %% of the limit, "
        "%.3f ms per block above it\n",
        bare.wallSeconds, 100 * limit / bare.wallSeconds, perBlockMs(bare.wallSeconds));
    return true;
}

// The transfer stretch (start word to the last report) of a client against the line's limit.
double Efficiency(const RunFigures& f) {
    return line_limit::Seconds(line_limit::TransferBytes(f.blocks)) / f.transferSeconds;
}

bool Shipped(const BenchOptions& options, const fs::path& work) {
    const std::string load = LoadAverage();
    const RunFigures tool = RunShippedPaced(options, work, "shipped");
    const RunFigures bare = RunBare(options, work, "bare-after-shipped");
    const RunFigures windowless = RunShippedPaced(options, work, "no-window", false);
    if (!tool.ok || !bare.ok || !windowless.ok) {
        return false;
    }
    const double limit = line_limit::Seconds(line_limit::TransferBytes(tool.blocks));
    const double ratio = Efficiency(tool) / Efficiency(bare);
    const double cpuShare = 100 * tool.toolCpuSeconds / tool.transferSeconds;
    const auto perBlockMs = [&](const RunFigures& f) {
        return 1000 * (f.transferSeconds - limit) / static_cast<double>(f.blocks);
    };
    std::printf(
        "\nstb-downloader as shipped, window on %s, paced line; then the bare client; load "
        "average %s\n",
        ShippedPlatform().c_str(), load.c_str());
    std::printf("  (from the start word to the last report; its line limit %.3f s)\n", limit);
    std::printf(
        "  stb-downloader            %8.3f s = %.3f %% of the limit, %.3f ms per block "
        "above it\n",
        tool.transferSeconds, 100 * Efficiency(tool), perBlockMs(tool));
    std::printf(
        "  bare client               %8.3f s = %.3f %% of the limit, %.3f ms per block "
        "above it\n",
        bare.transferSeconds, 100 * Efficiency(bare), perBlockMs(bare));
    std::printf("  efficiency against bare   %8.4f      target >= %.3f: %s\n", ratio,
                ShippedRatioTarget, Verdict(ratio >= ShippedRatioTarget));
    std::printf(
        "  stb-downloader CPU        %8.3f s = %.3f %% of one core    target <= %.1f %%: "
        "%s\n",
        tool.toolCpuSeconds, cpuShare, ShippedCpuTarget, Verdict(cpuShare <= ShippedCpuTarget));
    const auto cpuPerBlockMs = [](const RunFigures& f) {
        return 1000 * f.toolCpuSeconds / static_cast<double>(f.blocks);
    };
    std::printf(
        "  the same, --no-window     %8.3f s = %.3f %% of one core    (%.3f ms per block, "
        "with the window %.3f)\n",
        windowless.toolCpuSeconds, 100 * windowless.toolCpuSeconds / windowless.transferSeconds,
        cpuPerBlockMs(windowless), cpuPerBlockMs(tool));
    return true;
}

bool Startup(const BenchOptions& options, const fs::path& work) {
    const std::vector<double> runs = StartupSeconds(options, work);
    if (runs.empty()) {
        return false;
    }
    std::printf("\nstb-downloader start-up, exec to the first greeting byte on the line (%s)\n",
                ShippedPlatform().c_str());
    std::printf("  median of %zu runs        %8.3f s    (", runs.size(), Median(runs));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::printf("%s%.3f", i == 0 ? "" : " ", runs[i]);
    }
    std::printf(")\n");
    return static_cast<int>(runs.size()) == options.startups;
}

bool SideBySide(const BenchOptions& options, const fs::path& work) {
    const auto all = [&](auto run) {
        std::vector<RunFigures> figures(static_cast<std::size_t>(options.copies));
        std::vector<std::thread> threads;
        for (int i = 0; i < options.copies; ++i) {
            threads.emplace_back([&, i] { figures[static_cast<std::size_t>(i)] = run(i); });
        }
        for (auto& t : threads) {
            t.join();
        }
        return figures;
    };
    const std::string load = LoadAverage();
    const std::vector<RunFigures> tools =
        all([&](int i) { return RunShippedPaced(options, work, "copy" + std::to_string(i + 1)); });
    const std::vector<RunFigures> bares =
        all([&](int i) { return RunBare(options, work, "bare" + std::to_string(i + 1)); });
    std::vector<double> bareEfficiencies;
    bool ok = true;
    for (const RunFigures& b : bares) {
        ok = ok && b.ok;
        if (b.ok) {
            bareEfficiencies.push_back(Efficiency(b));
        }
    }
    const double bareEfficiency = Median(bareEfficiencies);
    std::printf(
        "\n%d copies of stb-downloader side by side on %d paced lines, window on %s; then "
        "%d bare clients side by side; load average %s\n",
        options.copies, options.copies, ShippedPlatform().c_str(), options.copies, load.c_str());
    std::printf("  bare clients: median %.3f %% of the limit\n", 100 * bareEfficiency);
    double cpu = 0;
    double longest = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const RunFigures& t = tools[i];
        ok = ok && t.ok;
        if (!t.ok) {
            continue;
        }
        cpu += t.toolCpuSeconds;
        longest = std::max(longest, t.transferSeconds);
        const double ratio = Efficiency(t) / bareEfficiency;
        std::printf(
            "  copy %zu                   %8.3f s = %.3f %% of the limit; against bare "
            "%.4f (target >= %.3f: %s); CPU %.3f s\n",
            i + 1, t.transferSeconds, 100 * Efficiency(t), ratio, ShippedRatioTarget,
            Verdict(ratio >= ShippedRatioTarget), t.toolCpuSeconds);
    }
    if (longest > 0) {
        std::printf(
            "  CPU of all copies         %8.3f s = %.2f %% of one core over the longest "
            "transfer\n",
            cpu, 100 * cpu / longest);
    }
    return ok;
}

bool Memory(const BenchOptions& options, const fs::path& work) {
    const MemoryFigures f = RunShippedMemory(options, work);
    if (f.ok) {
        std::printf("\nstb-downloader with its window (%s), unpaced upgrade\n",
                    ShippedPlatform().c_str());
        std::printf("  peak RSS                  %8.1f MB     target <= %.0f MB: %s\n", f.peakRssMb,
                    RssTarget, Verdict(f.peakRssMb <= RssTarget));
        std::printf("  CPU, start-up included    %8.3f s\n", f.cpuSeconds);
    }
    return f.ok;
}

bool Adapter(const BenchOptions& options, const fs::path& work) {
    // FTDI's default, and what its driver sets in low-latency mode or a technician sets by hand.
    constexpr int DefaultTimerMs = 16;
    constexpr int LowTimerMs = 1;
    const std::string load = LoadAverage();
    const RunFigures bare = RunShippedPaced(options, work, "adapter-none");
    const RunFigures slow = RunShippedPaced(options, work, "adapter-16ms", true, DefaultTimerMs);
    const RunFigures fast = RunShippedPaced(options, work, "adapter-1ms", true, LowTimerMs);
    if (!bare.ok || !slow.ok || !fast.ok) {
        return false;
    }
    const double limit = line_limit::Seconds(line_limit::TransferBytes(bare.blocks));
    std::printf(
        "\nstb-downloader as shipped, window on %s, paced line, through a model USB serial "
        "adapter (62-byte packets, latency timer); load average %s\n",
        ShippedPlatform().c_str(), load.c_str());
    std::printf("  (from the start word to the last report; its line limit %.3f s)\n", limit);
    const auto row = [&](const char* what, const RunFigures& f) {
        std::printf(
            "  %-25s %8.3f s = %.3f %% of the limit, %.3f ms per block above it; %+.3f s "
            "against the pseudo-terminal\n",
            what, f.transferSeconds, 100 * Efficiency(f),
            1000 * (f.transferSeconds - limit) / static_cast<double>(f.blocks),
            f.transferSeconds - bare.transferSeconds);
    };
    row("pseudo-terminal alone", bare);
    row("adapter, timer 16 ms", slow);
    row("adapter, timer 1 ms", fast);
    return true;
}

bool Outside(const BenchOptions& options, const fs::path& work) {
    const std::int64_t blocks = BlocksOfRom(options.romKib);
    const double limit = line_limit::Seconds(line_limit::TransferBytes(blocks));
    const auto perBlockMs = [&](double seconds) {
        return 1000 * seconds / static_cast<double>(blocks);
    };
    bool ok = true;
    std::vector<int> loads = {0};
    if (options.busy > 0) {
        loads.push_back(options.busy);
    }
    for (const int busy : loads) {
        const BusyProcesses hogs(busy);
        const std::string load = LoadAverage();
        std::printf(
            "\nstb-downloader with its window on %s and the bare client, in turn, through a relay "
            "pacing %d baud 8N1, %s; load average %s\n",
            ShippedPlatform().c_str(), serial::BaudRate,
            busy == 0 ? "idle" : (std::to_string(busy) + " busy processes").c_str(), load.c_str());
        std::printf(
            "  (on the line: start word's first bit to the last report's last bit, limit %.3f s; "
            "the client's turn: the box's last bit to the client's next byte)\n",
            limit);
        std::vector<double> onLine;
        std::vector<double> ownClocks;
        std::vector<double> earlierOnLine;
        std::vector<double> simLine;
        BenchOptions earlierOptions = options;
        earlierOptions.downloader = options.earlier;
        for (int pair = 1; pair <= options.pairs; ++pair) {
            const std::string tag = (busy == 0 ? "idle" : "busy") + std::to_string(pair);
            RunFigures tool;
            RunFigures bare;
            RunFigures earlier;
            std::vector<std::function<void()>> runs = {
                [&] {
                    tool = RunShippedPaced(options, work, "outside-" + tag, true, 0,
                                           BenchLine::Relayed);
                },
                [&] { bare = RunBare(options, work, "outside-bare-" + tag, BenchLine::Relayed); },
            };
            if (!options.earlier.empty()) {
                runs.emplace_back([&] {
                    earlier = RunShippedPaced(earlierOptions, work, "outside-earlier-" + tag, true,
                                              0, BenchLine::Relayed);
                });
            }
            // Every other pair in the reverse order, so that a drift of the machine's load falls
            // on all alike.
            if (pair % 2 == 0) {
                std::reverse(runs.begin(), runs.end());
            }
            for (const auto& run : runs) {
                run();
            }
            if (!tool.ok || !bare.ok || !tool.line.measured || !bare.line.measured ||
                (!options.earlier.empty() && (!earlier.ok || !earlier.line.measured))) {
                ok = false;
                std::printf("  pair %d: a run failed\n", pair);
                continue;
            }
            onLine.push_back(bare.line.seconds / tool.line.seconds);
            ownClocks.push_back(bare.transferSeconds / tool.transferSeconds);
            const auto row = [&](const char* what, const RunFigures& f) {
                std::printf(
                    "    %-15s %8.3f s = %.3f %% of the limit; its turns %.3f ms a block "
                    "(median %.3f, 90th %.3f, longest %.3f); the box's %.3f ms a block; by its "
                    "own clock %.3f s\n",
                    what, f.line.seconds, 100 * limit / f.line.seconds,
                    perBlockMs(f.line.clientIdleSeconds), f.line.clientMedianMs, f.line.clientP90Ms,
                    f.line.clientMaxMs, perBlockMs(f.line.boxIdleSeconds), f.transferSeconds);
            };
            std::printf("  pair %d: against bare %.4f on the line, %.4f by their own clocks", pair,
                        onLine.back(), ownClocks.back());
            if (!options.earlier.empty()) {
                earlierOnLine.push_back(bare.line.seconds / earlier.line.seconds);
                std::printf("; the earlier build %.4f on the line", earlierOnLine.back());
            }
            std::printf("\n");
            row("stb-downloader", tool);
            row("bare client", bare);
            if (!options.earlier.empty()) {
                row("earlier build", earlier);
            }
            if (options.simLine) {
                const RunFigures simTool = RunShippedPaced(options, work, "sim-line-" + tag);
                const RunFigures simBare = RunBare(options, work, "sim-line-bare-" + tag);
                if (!simTool.ok || !simBare.ok) {
                    ok = false;
                    continue;
                }
                simLine.push_back(simBare.transferSeconds / simTool.transferSeconds);
                std::printf(
                    "    on stb-sim's own paced line, by their own clocks: stb-downloader %.3f s, "
                    "bare %.3f s, against bare %.4f\n",
                    simTool.transferSeconds, simBare.transferSeconds, simLine.back());
            }
        }
        std::printf("  against bare, on the line:        %s    target >= %.3f at the median: %s\n",
                    Spread(onLine).c_str(), ShippedRatioTarget,
                    Verdict(!onLine.empty() && Median(onLine) >= ShippedRatioTarget));
        std::printf("  against bare, by their own clocks: %s\n", Spread(ownClocks).c_str());
        if (!options.earlier.empty()) {
            std::printf("  the earlier build against bare, on the line: %s\n",
                        Spread(earlierOnLine).c_str());
        }
        if (options.simLine) {
            std::printf("  against bare on stb-sim's own paced line, by their own clocks: %s\n",
                        Spread(simLine).c_str());
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchOptions options = ParseBenchOptions(argc, argv);
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir temp;
    temp.setAutoRemove(!options.keep);
    const fs::path work = temp.path().toStdString();
    if (!temp.isValid() ||
        !support::WritePackage(
            work / "package", support::DemoDescriptor,
            support::PatternImage(static_cast<std::size_t>(options.romKib) * 1024))) {
        std::fprintf(stderr, "transfer_bench: cannot write the package\n");
        return 1;
    }
    const std::int64_t blocks = BlocksOfRom(options.romKib);
    std::printf("package: rom.bin of %d KiB, image sent %lld bytes in %lld blocks of %d\n",
                options.romKib, static_cast<long long>(blocks * package::BlockSize),
                static_cast<long long>(blocks), package::BlockSize);
    std::printf("the box: stb-sim answering without delay, flash steps of 0 ms\n");
    if (options.keep) {
        std::printf("work folder: %s\n", work.c_str());
    }
    bool ok = true;
    if (options.fast) {
        ok = Unpaced(options, work) && ok;
    }
    if (options.paced) {
        ok = Paced(options, work) && ok;
    }
    if (options.shipped) {
        ok = Shipped(options, work) && ok;
    }
    if (options.startup) {
        ok = Startup(options, work) && ok;
    }
    if (options.sideBySide) {
        ok = SideBySide(options, work) && ok;
    }
    if (options.memory) {
        ok = Memory(options, work) && ok;
    }
    if (options.adapter) {
        ok = Adapter(options, work) && ok;
    }
    if (options.outside) {
        ok = Outside(options, work) && ok;
    }
    return ok ? 0 : 1;
}
