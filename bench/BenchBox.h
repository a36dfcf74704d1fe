#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bench/BenchOptions.h"
#include "bench/RunFigures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StbSim.h"

// The line a bench run's client talks to its box on.
enum class BenchLine {
    Instant,  // no pace at all
    Paced,    // stb-sim paces both directions itself, at 115200 baud
    // stb-sim answers at once behind line_relay, which paces both directions at 115200 baud and
    // times the upgrade on the line, as an observer outside client and box would
    Relayed,
};

// stb-sim playing the box of one run: it answers at once and writes its flash at once, keeps
// what it received in WORK/NAME-received.bin and its log in WORK/NAME-stb-sim.log, and ends
// after one upgrade. A paced box carries bytes at 115200 baud, at real-time priority where that
// is permitted, so that other programs cannot make its line late; an instant one does neither.
// A relayed box and its relay both run at real-time priority, the relay's log in
// WORK/NAME-relay.log. With `adapterTimerMs`, its answers pass through a model of a USB serial
// adapter with that latency timer (stb-sim --adapter-latency-ms).
class BenchBox {
public:
    BenchBox(const BenchOptions& options, const std::filesystem::path& work,
             const std::string& name, BenchLine line, int adapterTimerMs = 0);

    // Whether the box (and its relay) started; when not, the reason has been printed.
    bool Started() const { return !Device().empty(); }
    // The device the downloader opens.
    const std::string& Device() const { return relay_ ? relay_->Device() : sim_.Device(); }
    const std::filesystem::path& Log() const { return log_; }

    // How the box ended: its exit status, and whether what it saved is exactly the part of
    // `rom` that an upgrade sends.
    struct End {
        int status;
        bool intact;
        bool Good() const { return status == 0 && intact; }
    };
    // Waits for the box (and the relay) to end, notes its real-time priority and CPU in
    // `figures`, and, on a relayed line, the relay's timing of the line.
    End Finish(RunFigures& figures, const std::string& rom);

private:
    std::filesystem::path saved_;
    std::filesystem::path log_;
    support::StbSim sim_;
    std::optional<support::StbSim> relay_;  // started as stb-sim is: its first line names its end
};
