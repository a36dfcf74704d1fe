#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

// The proportional set size (PSS) of a process and of all its descendants, in KiB, read from
// /proc/PID/smaps_rollup: each page shared among several processes is counted in shares, so that
// the sum is what the whole tree costs the machine. 0 when the process has gone.
long long TreePssKib(pid_t root);

// The processor time, user and system, that a process and all its descendants have used so far,
// in seconds, read from /proc/PID/stat: each live process's own and that of the children it has
// waited for, so that a child that came and went is counted too. 0 when the process has gone.
double TreeCpuSeconds(pid_t root);

// Samples TreePssKib(root) every 500 ms on a thread of its own, from construction to Stop(),
// and keeps the highest sum.
class PssPeak {
public:
    explicit PssPeak(pid_t root);
    ~PssPeak() { Stop(); }
    PssPeak(const PssPeak&) = delete;
    PssPeak& operator=(const PssPeak&) = delete;

    // Stops sampling; the highest sum seen, in KiB.
    long long Stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_{0};
    std::thread thread_;
};
