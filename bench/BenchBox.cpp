#include "bench/BenchBox.h"

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/PackageFiles.h"

BenchBox::BenchBox(const BenchOptions& options, const std::filesystem::path& work,
                   const std::string& name, bool paced, int adapterTimerMs)
    : saved_(work / (name + "-received.bin")), log_(work / (name + "-stb-sim.log")) {
    std::vector<std::string> arguments({paced ? "--line-rate" : "--fast", "--reply-delay-ms", "0",
                                        "--flash-step-ms", "0", "--once", "--save-image",
                                        saved_.string()});
    if (adapterTimerMs > 0) {
        arguments.insert(arguments.end(), {"--adapter-latency-ms", std::to_string(adapterTimerMs)});
    }
    const std::string& device = sim_.Start(
        options.sim, arguments,
        support::ChildProcess::Setup{
            .workDir = {}, .stderrPath = log_.string(), .environment = {}, .realTime = paced});
    if (device.empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n", options.sim.c_str(),
                     log_.c_str());
    }
}

BenchBox::End BenchBox::Finish(RunFigures& figures, const std::string& rom) {
    support::ChildProcess& sim = sim_.Process();
    const int status = sim.Wait();
    figures.simRealTime = sim.RealTime();
    figures.simCpuSeconds = support::CpuSeconds(sim.Usage());
    return {status, support::ReadBytes(saved_) == support::SentPart(rom)};
}
