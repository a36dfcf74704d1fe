/*
 * Starts stb-sim for one bench run, with a relay in front of it on a relayed line, and collects
 * how they ended. The constructor picks stb-sim's arguments from the line kind and starts it; on a
 * relayed line it then starts the relay against the simulator's device, which then becomes the
 * device the client opens. Finish waits for the simulator, notes its CPU and real-time priority,
 * reads the relay's figure line and checks the saved image against what an upgrade sends.
 */
#include "bench/BenchBox.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PackageFiles.h"

namespace {

// The relay's last line: pairs of a name and a figure.
void ReadRelayFigures(const std::string& line, LineFigures& figures) {
    // Pairs are read until extraction fails; unknown names are read past, and a name without a
    // number after it ends the reading.
    std::istringstream in(line);
    std::string name;
    double value = 0;
    while (in >> name >> value) {
        if (name == "line-us") {
            // For example "line-us 2500000" gives 2.5 s, and "client-p90-us 1500" gives 1.5 ms.
            figures.seconds = value / 1e6;
        } else if (name == "client-idle-us") {
            figures.clientIdleSeconds = value / 1e6;
        } else if (name == "client-median-us") {
            figures.clientMedianMs = value / 1e3;
        } else if (name == "client-p90-us") {
            figures.clientP90Ms = value / 1e3;
        } else if (name == "client-max-us") {
            figures.clientMaxMs = value / 1e3;
        } else if (name == "box-idle-us") {
            figures.boxIdleSeconds = value / 1e6;
        }
    }
    // Measured only when line-us came with a positive value; a missing or malformed line leaves it
    // false.
    figures.measured = figures.seconds > 0;
}

}  // namespace

BenchBox::BenchBox(const BenchOptions& options, const std::filesystem::path& work,
                   const std::string& name, BenchLine line, int adapterTimerMs)
    : saved_(work / (name + "-received.bin")), log_(work / (name + "-stb-sim.log")) {
    // Zero reply and flash delays and --once make the box answer at once and end after one
    // upgrade.
    std::vector<std::string> arguments({line == BenchLine::Paced ? "--line-rate" : "--fast",
                                        "--reply-delay-ms", "0", "--flash-step-ms", "0", "--once",
                                        "--save-image", saved_.string()});
    // Only a positive timer adds the adapter model.
    if (adapterTimerMs > 0) {
        arguments.insert(arguments.end(), {"--adapter-latency-ms", std::to_string(adapterTimerMs)});
    }
    // Paced and relayed simulators ask for real-time priority; an instant one does not.
    const bool realTime = line != BenchLine::Instant;
    const std::string& device = sim_.Start(
        options.sim, arguments,
        support::ChildProcess::Setup{
            .workDir = {}, .stderrPath = log_.string(), .environment = {}, .realTime = realTime});
    // Without a device no relay is started, and Started() stays false.
    if (device.empty()) {
        std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n", options.sim.c_str(),
                     log_.c_str());
        return;
    }
    if (line == BenchLine::Relayed) {
        const std::string relayLog = (work / (name + "-relay.log")).string();
        // Once emplaced, Device() and Started() answer for the relay instead of the simulator.
        relay_.emplace();
        relay_->Start(
            options.relay, {"--box", device},
            support::ChildProcess::Setup{
                .workDir = {}, .stderrPath = relayLog, .environment = {}, .realTime = true});
        if (relay_->Device().empty()) {
            std::fprintf(stderr, "transfer_bench: %s did not start (see %s)\n",
                         options.relay.c_str(), relayLog.c_str());
        }
    }
}

BenchBox::End BenchBox::Finish(RunFigures& figures, const std::string& rom) {
    support::ChildProcess& sim = sim_.Process();
    // The simulator is waited for first; its exit status goes into End.
    const int status = sim.Wait();
    figures.simRealTime = sim.RealTime();
    figures.simCpuSeconds = support::CpuSeconds(sim.Usage());
    if (relay_) {
        // The relay ends by itself once the box has gone and its last bytes are through.
        support::ChildProcess& relay = relay_->Process();
        // Up to 10 s for the figure line; without one, figures.line stays as it was.
        if (const auto line = relay.ReadLine(std::chrono::seconds(10))) {
            ReadRelayFigures(*line, figures.line);
        }
        relay.Wait();
    }
    // The whole saved file must equal the sent part of the image.
    return {status, support::ReadBytes(saved_) == support::SentPart(rom)};
}
