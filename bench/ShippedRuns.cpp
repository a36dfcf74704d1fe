/*
 * Starts stb-downloader as a child process and times it from the lines it writes. A paced upgrade
 * is timed from the transfer-start line to the upgraded notice. Start-up is timed to the first
 * greeting byte on a pseudo-terminal that nobody answers. An instant-line upgrade is run for peak
 * memory. Every run gets its environment from ProgramSetup, so its settings come from the work
 * folder. A result is marked ok only when the notice was read; for paced runs the box's Finish
 * must also report good.
 */
#include "bench/ShippedRuns.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench/BenchBox.h"
#include "bench/LineLimit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PseudoTerminal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double Mega = 1e6;
const std::string TransferStartLine = "3. Start DownLoad";
const std::string UpgradedLine = "notice: Software Upgrade OK !!!!";
// How long the program may take to greet an unanswering line, start-up and first tick included.
constexpr int GreetingWaitMs = 10000;

// A variable that is set but empty counts as unset.
bool HasDisplay() {
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return (platform != nullptr && *platform != '\0') || (display != nullptr && *display != '\0');
}

// Its own settings folders, so that no setting of this machine's user changes the run.
support::ChildProcess::Setup ProgramSetup(const fs::path& work, const std::string& name) {
    support::ChildProcess::Setup setup;
    setup.workDir = (work / "package").string();
    setup.stderrPath = (work / (name + "-stb-downloader.log")).string();
    setup.environment = {"XDG_CONFIG_HOME=" + (work / "config").string(),
                         "XDG_CONFIG_DIRS=" + (work / "xdg").string()};
    if (!HasDisplay()) {
        // Qt goes offscreen only when neither variable names a display, which matches what
        // ShippedPlatform reports.
        setup.environment.emplace_back("QT_QPA_PLATFORM=offscreen");
    }
    return setup;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Same order as HasDisplay: QT_QPA_PLATFORM wins over DISPLAY, and DISPLAY=:99 alone gives "xcb on
// :99".
std::string ShippedPlatform() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') {
        return platform;
    }
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        return std::string("xcb on ") + display;
    }
    return "offscreen";
}

RunFigures RunShippedPaced(const BenchOptions& options, const fs::path& work,
                           const std::string& name, bool withWindow, int adapterTimerMs,
                           BenchLine line) {
    RunFigures figures;
    // The box comes first because its device is the program's --port. If it did not start, the
    // zeroed figures return with ok false.
    BenchBox box(options, work, name, line, adapterTimerMs);
    if (!box.Started()) {
        return figures;
    }
    const auto setup = ProgramSetup(work, name);
    std::vector<std::string> arguments = {options.downloader, "--port", box.Device()};
    if (!withWindow) {
        arguments.emplace_back("--no-window");
    }
    support::ChildProcess program(arguments, setup);
    if (program.Pid() <= 0) {
        std::fprintf(stderr, "transfer_bench: %s did not start\n", options.downloader.c_str());
        return figures;
    }
    // Stays empty until the transfer-start line, so an upgraded notice read before it is ignored
    // and never timed.
    std::optional<Clock::time_point> start;
    double cpuAtStart = 0;
    bool upgraded = false;
    // An empty ReadLine ends the loop with upgraded still false.
    while (const auto text = program.ReadLine()) {
        if (*text == TransferStartLine) {
            start = Clock::now();
            cpuAtStart = program.CpuSecondsSoFar();
        } else if (*text == UpgradedLine && start) {
            figures.transferSeconds = SecondsBetween(*start, Clock::now());
            if (withWindow) {
                // Read from the live process at the notice, before it is terminated, so the CPU
                // covers only the transfer.
                figures.toolCpuSeconds = program.CpuSecondsSoFar() - cpuAtStart;
            }
            upgraded = true;
            break;
        }
    }
    if (withWindow) {
        // The notice waits for a technician: the program is ended instead.
        program.Terminate();
        program.Wait();
    } else {
        // Without a window the program ends by itself; it may be gone before the notice is read.
        program.Wait();
        // Taken from the usage after exit, so it runs on to the program's end; cpuAtStart is still
        // 0 if the start line never came.
        figures.toolCpuSeconds = support::CpuSeconds(program.Usage()) - cpuAtStart;
    }
    // The block count and the package's rom.bin are handed to the box's Finish together with the
    // figures.
    figures.blocks = BlocksOfRom(options.romKib);
    const std::string rom = support::ReadBytes(work / "package" / "rom.bin");
    // Both the box's verdict and the notice are needed.
    figures.ok = box.Finish(figures, rom).Good() && upgraded;
    if (!figures.ok) {
        std::fprintf(stderr, "transfer_bench: stb-downloader run %s failed (see %s and %s)\n",
                     name.c_str(), setup.stderrPath.c_str(), box.Log().c_str());
    }
    return figures;
}

std::vector<double> StartupSeconds(const BenchOptions& options, const fs::path& work) {
    std::vector<double> runs;
    // A program that does not start, or that sends no greeting, stops all further runs, so fewer
    // than options.startups values may come back.
    for (int run = 0; run < options.startups; ++run) {
        PseudoTerminal line;
        const auto start = Clock::now();
        support::ChildProcess program({options.downloader, "--port", line.SlavePath()},
                                      ProgramSetup(work, "startup"));
        if (program.Pid() <= 0) {
            break;
        }
        // Waits up to GreetingWaitMs for the first byte; an empty string means nothing came.
        const std::string first = line.Read(1, std::chrono::milliseconds(GreetingWaitMs));
        // Taken before Terminate, so the time runs from the spawn to the first byte only.
        const auto greeted = Clock::now();
        program.Terminate();
        program.Wait();
        // The program is already ended when this is checked, so no child is left running on the
        // way out.
        if (first.empty()) {
            std::fprintf(stderr, "transfer_bench: stb-downloader sent no greeting in %d ms\n",
                         GreetingWaitMs);
            break;
        }
        runs.push_back(SecondsBetween(start, greeted));
    }
    return runs;
}

MemoryFigures RunShippedMemory(const BenchOptions& options, const fs::path& work) {
    MemoryFigures figures;
    // The box's line is instant: the memory a run reaches does not depend on the line's pace.
    BenchBox box(options, work, "memory", BenchLine::Instant);
    if (!box.Started()) {
        return figures;
    }
    const auto setup = ProgramSetup(work, "memory");
    support::ChildProcess program({options.downloader, "--port", box.Device()}, setup);
    while (const auto line = program.ReadLine()) {
        if (*line == UpgradedLine) {
            figures.ok = true;
            break;
        }
    }
    // The notice waits for a technician, so the program is ended here whether or not it was read.
    program.Terminate();
    program.Wait();
    // ru_maxrss is in KiB; times 1024 gives bytes, over 1e6 gives decimal megabytes, so 51200 KiB
    // gives 52.43 MB.
    figures.peakRssMb = static_cast<double>(program.Usage().ru_maxrss) * 1024 / Mega;
    // Read after exit, so start-up is included.
    figures.cpuSeconds = support::CpuSeconds(program.Usage());
    if (!figures.ok) {
        std::fprintf(stderr,
                     "transfer_bench: stb-downloader did not confirm the upgrade (see %s)\n",
                     setup.stderrPath.c_str());
    }
    return figures;
}
