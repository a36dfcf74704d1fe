#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "link/AdapterLatency.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/Upgrader.h"

class RunRecord;

// What a slow USB serial adapter costs, and where to change it, in words a technician acts on:
// for `port` as the technician named it and an image of `blocks` blocks. Empty where the adapter's
// timer is short enough to cost nothing worth a word.
std::string LatencyHintText(std::string_view port, const serial::AdapterLatency& latency,
                            int blocks);

// Points out a slow adapter once a run: when the port has opened and the package has been read,
// before the first greeting, so that the technician can change the setting before the box is
// switched on. It goes to the problems stream (standard error), where the system cannot lower the
// timer itself also to the log, and to the run's record, which also keeps the timer where it is
// known. A port whose adapter has no such timer, or a short one, changes nothing anywhere.
class LatencyHint {
public:
    // `latency` tells the adapter's timer once the port is open; `port` is the port as the
    // technician named it.
    LatencyHint(std::function<std::optional<serial::AdapterLatency>()> latency, std::string port,
                std::ostream& problems, bool inLog);

    // Says it, the first time only, for an image of `blocks` blocks.
    void Give(int blocks, OperatorDisplay& log, RunRecord& record);

private:
    std::function<std::optional<serial::AdapterLatency>()> latency_;
    std::string port_;
    std::ostream& problems_;
    bool inLog_;
    bool given_ = false;
};

// What a run does as it enters each stage: its record notes the stage, and as the run starts to
// greet, the port open and the package read, `hint` is given.
std::function<void(upgrade::Stage)> WatchRun(RunRecord& record, LatencyHint& hint,
                                             OperatorDisplay& log,
                                             const upgrade::Upgrader& upgrader);
