#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

// One stb-sim playing the boxes of a turn on as many paced lines (stb-sim --lines N): each box
// answers at once and writes its flash at once, ends after one upgrade and keeps what it received
// in WORK/NAME-received.bin.K; the instrument's log goes to WORK/NAME-stb-sim.log. It runs at
// real-time priority where that is permitted, so that other programs cannot make its lines late.
// Each box's time is the instrument's: on the line, from the box's side.
class BenchLines {
public:
    BenchLines(const std::string& sim, const std::filesystem::path& work, const std::string& name,
               int lines);

    // Whether it started and named every line; when not, the reason has been printed.
    bool Started() const { return static_cast<int>(devices_.size()) == lines_; }
    // The devices the clients open, line 1 first.
    const std::vector<std::string>& Devices() const { return devices_; }

    struct BoxEnd {
        int line;  // from 0
        bool done;
        double seconds;            // from its first answer's first bit to its last byte's last bit
        double lateSeconds = 0;    // how late the instrument put the box's answers out, in all
        double clientSeconds = 0;  // the client's turns: the box's latest byte to its next bytes
        int turns = 0;
    };
    // The next box to end; nothing once the instrument has ended, or after `limit`.
    std::optional<BoxEnd> NextEnd(std::chrono::milliseconds limit);

    struct End {
        int status;
        double cpuSeconds;
        double wallSeconds;  // from its start to its end
        bool realTime;
        std::vector<bool> intact;  // for each line, whether it received exactly what an upgrade
                                   // of `rom` sends
    };
    // Waits for it to end (once every box has ended).
    End Finish(const std::string& rom);
    const std::filesystem::path& Log() const { return log_; }

private:
    int lines_;
    std::filesystem::path saved_;
    std::filesystem::path log_;
    std::chrono::steady_clock::time_point started_;
    std::unique_ptr<support::ChildProcess> process_;
    std::vector<std::string> devices_;
};
