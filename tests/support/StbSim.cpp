/*
 * Starts the stb-sim program as a child process, takes the first line it prints as the device to
 * open, and reads back its standard error from the file it was sent to.
 */
#include "tests/support/StbSim.h"

#include "tests/support/PackageFiles.h"

namespace support {

const std::string& StbSim::Start(const std::string& program,
                                 const std::vector<std::string>& options,
                                 const ChildProcess::Setup& setup,
                                 std::chrono::milliseconds startLimit) {
    std::vector<std::string> args{program};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(args, setup);
    stderrPath_ = setup.stderrPath;
    // Cleared first, so a start that fails or prints nothing within `startLimit` leaves the device
    // empty.
    device_.clear();
    if (process_->Pid() > 0) {
        device_ = process_->ReadLine(startLimit).value_or("");
    }
    return device_;
}

std::string StbSim::Problems() const {
    // Standard error sent to /dev/null was not kept, so there is nothing to read back.
    return stderrPath_ == "/dev/null" ? std::string() : ReadBytes(stderrPath_);
}

}  // namespace support
