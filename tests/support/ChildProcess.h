#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A child program with its standard output on a pipe to this process, and its standard error in
// a file. It is ended (SIGTERM) when the object goes, if it still runs.
class ChildProcess {
public:
    struct Setup {
        std::string workDir;  // empty: this process's
        std::string stderrPath = "/dev/null";
        std::vector<std::string> environment;  // NAME=VALUE, before this process's own
        // A child that plays hardware may run at real-time priority, so that other programs on
        // the machine cannot make its line late; where that is not permitted it runs as usual.
        bool realTime = false;
    };

    ChildProcess(const std::vector<std::string>& args, const Setup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The process id while it runs; -1 when it did not start or has been waited for.
    pid_t Pid() const { return pid_; }
    bool RealTime() const { return realTime_; }

    // The next line of its standard output, without the line end; nothing once it has ended, or
    // when no whole line came within `limit` (none: as long as it takes).
    std::optional<std::string> ReadLine(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Waits for it to end; its exit status (-1 when it did not exit by itself).
    int Wait();
    // Waits at most `limit` for it to end: its wait status as waitpid() tells it once it has
    // ended, nothing while it still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds limit);
    void Terminate();
    void Signal(int signal);
    // Its resource usage, once waited for.
    const rusage& Usage() const { return usage_; }
    // The processor time it has used so far, user and system, all its threads, while it runs; -1
    // when unknown.
    double CpuSecondsSoFar() const;

private:
    pid_t pid_ = -1;
    bool realTime_ = false;
    int out_ = -1;
    std::string pending_;  // read from its standard output, not yet handed out as a line
    std::optional<int> status_;
    rusage usage_{};
};

// User and system time together, in seconds.
double CpuSeconds(const rusage& usage);

// The exit status in a wait status; -1 when the process did not exit by itself.
int ExitStatus(int waitStatus);

}  // namespace support
