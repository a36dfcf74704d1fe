#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// What the benchmarks share to sum up their runs and the machine they ran on.

// The middle value; 0 for none.
double Median(std::vector<double> values);

// "LOWEST to HIGHEST, median MEDIAN", four places each; "none" for none.
std::string Spread(const std::vector<double>& values);

// Processes that each keep a core busy at normal priority, as other programs on a technician's
// computer may; they end with the object.
class BusyProcesses {
public:
    explicit BusyProcesses(int count);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};
