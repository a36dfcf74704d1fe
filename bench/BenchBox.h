#pragma once

#include <filesystem>
#include <string>

#include "bench/BenchOptions.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StbSim.h"

// stb-sim playing the box of one run: it answers at once and writes its flash at once, keeps
// what it received in WORK/NAME-received.bin and its log in WORK/NAME-stb-sim.log, and ends
// after one upgrade. A paced box carries bytes at 115200 baud, at real-time priority where that
// is permitted, so that other programs cannot make its line late; an instant one does neither.
class BenchBox {
public:
    BenchBox(const BenchOptions& options, const std::filesystem::path& work,
             const std::string& name, bool paced);

    // Whether the box started; when it did not, the reason has been printed.
    bool Started() const { return !sim_.Device().empty(); }
    // The device the downloader opens.
    const std::string& Device() const { return sim_.Device(); }
    support::ChildProcess& Process() { return sim_.Process(); }
    const std::filesystem::path& Saved() const { return saved_; }
    const std::filesystem::path& Log() const { return log_; }

private:
    std::filesystem::path saved_;
    std::filesystem::path log_;
    support::StbSim sim_;
};
