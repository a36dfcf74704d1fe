#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace support {

// The stb-sim program playing a box on a pseudo-terminal pair of its own; its first line names
// the device the downloader opens.
class StbSim {
public:
    StbSim() = default;
    StbSim(const std::string& program, const std::vector<std::string>& options,
           const ChildProcess::Setup& setup = {},
           std::chrono::milliseconds startLimit = std::chrono::seconds(10)) {
        Start(program, options, setup, startLimit);
    }

    // Starts it and waits at most `startLimit` for its device; the device, or an empty text when
    // it did not start.
    const std::string& Start(const std::string& program, const std::vector<std::string>& options,
                             const ChildProcess::Setup& setup = {},
                             std::chrono::milliseconds startLimit = std::chrono::seconds(10));

    // The device the downloader opens; empty when it did not start.
    const std::string& Device() const { return device_; }
    ChildProcess& Process() { return *process_; }
    // Whether it has ended, waiting at most `limit` for it.
    bool Ended(std::chrono::milliseconds limit) { return process_->WaitFor(limit).has_value(); }
    // Its exit status once it has ended by itself; -1 otherwise.
    int ExitCode() {
        const std::optional<int> status = process_->WaitFor(std::chrono::milliseconds(0));
        return status ? ExitStatus(*status) : -1;
    }
    // What it wrote on its standard error so far, when that went to a file.
    std::string Problems() const;

private:
    std::unique_ptr<ChildProcess> process_;
    std::string stderrPath_;
    std::string device_;
};

}  // namespace support
