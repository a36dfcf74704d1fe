#include "bench/BenchBox.h"

#include <cstdio>
#include <optional>

BenchBox::BenchBox(const BenchOptions& options, const std::filesystem::path& work,
                   const std::string& name, bool paced)
    : saved_(work / (name + "-received.bin")), log_(work / (name + "-stb-sim.log")) {
    process_ = std::make_unique<support::ChildProcess>(
        std::vector<std::string>{options.sim, paced ? "--line-rate" : "--fast", "--reply-delay-ms",
                                 "0", "--flash-step-ms", "0", "--once", "--save-image",
                                 saved_.string()},
        support::ChildProcess::Setup{
            .workDir = {}, .stderrPath = log_.string(), .environment = {}, .realTime = paced});
    const std::optional<std::string> device = process_->ReadLine();
    if (process_->Pid() <= 0 || !device || device->empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n", options.sim.c_str(),
                     log_.c_str());
        return;
    }
    device_ = *device;
}
