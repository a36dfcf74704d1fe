/*
 * Provides the summary figures and load helpers that the benchmarks share: the median and spread
 * of timings, the one-minute load average, and child processes that keep cores busy.
 */
#include "bench/BenchStats.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bench/RunFigures.h"

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // Sorts its own copy of the values; an even count averages the two middle values, so {4, 1, 3,
    // 2} gives 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Spread(const std::vector<double>& values) {
    if (values.empty()) {
        return "none";
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.4f to %.4f, median %.4f",
                  *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()), Median(values));
    return text;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "unknown" : one;
}

BusyProcesses::BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // volatile keeps the compiler from removing the endless loop, so each child spins on a
            // core until it is killed. A failed fork returns -1 and is not recorded.
            volatile unsigned long spins = 0;
            for (;;) {
                spins = spins + 1;
            }
        }
        if (pid > 0) {
            pids_.push_back(pid);
        }
    }
}

BusyProcesses::~BusyProcesses() {
    for (const pid_t pid : pids_) {
        // SIGKILL cannot be caught, and waitpid reaps each child so that none is left as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}
