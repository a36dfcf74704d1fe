/*
 * Runs one whole upgrade in this process against a fresh BenchBox on a paced or instant line, and
 * returns its wall time, this process's CPU time and its block count. The box starts first, then
 * the link and Upgrader live in an inner scope, so both are destroyed before the box is finished
 * and the package image compared. The run counts as ok only when the display shows exactly one
 * notice, equal to the success text, and the box's end is good.
 */
#include "bench/HandlerRun.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchBox.h"
#include "link/PosixSerialLink.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/RecordingDisplay.h"
#include "upgrade/Upgrader.h"

namespace {

namespace fs = std::filesystem;

// Compared whole against the display's only notice; any other or extra notice fails the run.
const char* const UpgradeOkNotice = "Software Upgrade OK !!!!";

// User plus system time of the whole process, all threads included, so the figure covers the
// link's work in this process as well as the upgrader's.
double SelfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return support::CpuSeconds(usage);
}

}  // namespace

RunFigures RunHandlers(const BenchOptions& options, const fs::path& work, bool paced) {
    RunFigures figures;
    const std::string name = paced ? "paced" : "unpaced";
    BenchBox box(options, work, name, paced ? BenchLine::Paced : BenchLine::Instant);
    // A box that did not start gives back the default figures untouched.
    if (!box.Started()) {
        return figures;
    }

    support::RecordingDisplay display([] { QCoreApplication::processEvents(); });
    support::FakeTimer tick;
    {
        PosixSerialLink link{QString::fromStdString(box.Device())};
        upgrade::Upgrader upgrader(link, display, tick, work / "package", U"");
        upgrader.Start();

        const double cpuBefore = SelfCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // The box answers the first greeting; a few more are allowed for a slow start of it.
        constexpr int MaxGreetings = 5;
        // The loop ends after at most five ticks, once the timer's interval is zero or less, or
        // once the display was closed, whichever comes first; the wall and CPU figures cover
        // exactly these ticks and the events they pumped.
        for (int i = 0; i < MaxGreetings && tick.Interval() > 0 && !display.closed; ++i) {
            upgrader.GreetingTick();
            QCoreApplication::processEvents();
        }
        const auto stop = std::chrono::steady_clock::now();
        figures.wallSeconds = std::chrono::duration<double>(stop - start).count();
        figures.toolCpuSeconds = SelfCpuSeconds() - cpuBefore;
        // Read while the upgrader still exists, just before the scope ends.
        figures.blocks = upgrader.State().BlockCount;
    }
    const std::string rom = support::ReadBytes(work / "package" / "rom.bin");
    const BenchBox::End end = box.Finish(figures, rom);
    const bool confirmed = display.notices.size() == 1 && display.notices[0] == UpgradeOkNotice;
    // Both must hold: a good box end with a missing or wrong notice still fails, and the failure
    // line shows the last notice, or an empty one when there is none.
    figures.ok = confirmed && end.Good();
    if (!figures.ok) {
        std::fprintf(stderr,
                     "transfer_bench: %s run failed: notice '%s', stb-sim status %d, image %s "
                     "(see %s)\n",
                     name.c_str(), display.notices.empty() ? "" : display.notices.back().c_str(),
                     end.status, end.intact ? "intact" : "not as sent", box.Log().c_str());
    }
    return figures;
}
