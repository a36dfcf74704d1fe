#pragma once

#include <filesystem>
#include <string>

#include "bench/BenchOptions.h"
#include "bench/RunFigures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StbSim.h"

// stb-sim playing the box of one run: it answers at once and writes its flash at once, keeps
// what it received in WORK/NAME-received.bin and its log in WORK/NAME-stb-sim.log, and ends
// after one upgrade. A paced box carries bytes at 115200 baud, at real-time priority where that
// is permitted, so that other programs cannot make its line late; an instant one does neither.
// With `adapterTimerMs`, its answers pass through a model of a USB serial adapter with that
// latency timer (stb-sim --adapter-latency-ms).
class BenchBox {
public:
    BenchBox(const BenchOptions& options, const std::filesystem::path& work,
             const std::string& name, bool paced, int adapterTimerMs = 0);

    // Whether the box started; when it did not, the reason has been printed.
    bool Started() const { return !sim_.Device().empty(); }
    // The device the downloader opens.
    const std::string& Device() const { return sim_.Device(); }
    const std::filesystem::path& Log() const { return log_; }

    // How the box ended: its exit status, and whether what it saved is exactly the part of
    // `rom` that an upgrade sends.
    struct End {
        int status;
        bool intact;
        bool Good() const { return status == 0 && intact; }
    };
    // Waits for the box to end, notes its real-time priority and CPU in `figures`.
    End Finish(RunFigures& figures, const std::string& rom);

private:
    std::filesystem::path saved_;
    std::filesystem::path log_;
    support::StbSim sim_;
};
