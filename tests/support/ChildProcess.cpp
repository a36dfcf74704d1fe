/*
 * Starts a program through posix_spawn with its standard output on a close-on-exec pipe and its
 * standard error in a file, then lets a test read that output line by line, wait for or signal the
 * child, and measure its processor time. The constructor sets pid_ and out_. ReadLine keeps
 * whatever it has read in pending_ until a line end arrives. Wait and WaitFor reap the child with
 * wait4, store the wait status in status_ and the usage in usage_, and set pid_ to -1, so the
 * destructor and later calls neither wait nor signal again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {

namespace {

// The priority of a real-time child (SCHED_FIFO, 1 to 99).
constexpr int RealTimePriority = 50;

// Whole seconds plus microseconds: 2 s and 500000 µs give 2.5.
double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

// For example, 1.2 s of user time and 0.3 s of system time give 1.5.
double CpuSeconds(const rusage& usage) {
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// A child ended by a signal, such as the destructor's SIGTERM, is not WIFEXITED and so gives -1.
int ExitStatus(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const Setup& setup) {
    int out[2];
    // With empty arguments or no pipe, pid_ and out_ stay -1: Pid reports no child and ReadLine
    // returns nothing at once.
    if (args.empty() || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The dup2 copy on standard output drops close-on-exec, so the child keeps only that copy of
    // the write end.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // The child opens the file itself, truncating it on every start; by default the path is
    // /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!setup.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, setup.workDir.c_str());
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
        // posix_spawn does no PATH search, so args[0] must be a path to the program.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Setup entries come ahead of the inherited ones, so a first-match lookup such as glibc's
    // getenv sees the setup's value for a duplicated name.
    std::vector<std::string> environment(setup.environment);
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : environment) {
        // The pointers point into `environment`, which lives until both spawn attempts are done.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    bool spawned = false;
    if (setup.realTime) {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sched_param priority{};
        priority.sched_priority = RealTimePriority;
        posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
        posix_spawnattr_setschedparam(&attributes, &priority);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
        spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0;
        posix_spawnattr_destroy(&attributes);
        realTime_ = spawned;
    }
    // pid_ is reset to -1 so that Pid, Wait and the destructor see no child.
    if (!spawned && posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent closes its write end, the reader sees end of output when the child's copy
    // closes. If the spawn failed, this is the only write end, so ReadLine finds end of output at
    // once.
    close(out[1]);
    out_ = out[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        Wait();
    }
    if (out_ >= 0) {
        close(out_);
    }
}

std::optional<std::string> ChildProcess::ReadLine(std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole call, so retries after EINTR and partial reads still end within
    // `limit`.
    const Clock::time_point deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Every trailing '\r' is dropped, so "ok\r\n" gives "ok".
            while (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            return text;
        }
        if (out_ < 0) {
            return std::nullopt;
        }
        int wait = -1;
        if (limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The remainder is rounded down to whole milliseconds, so 0.9 ms left counts as none.
            if (left.count() <= 0) {
                return std::nullopt;
            }
            wait = static_cast<int>(left.count());
        }
        pollfd ready{out_, POLLIN, 0};
        const int polled = poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // A timeout leaves out_ open, so a later call can still receive the line.
        if (polled <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Its output has ended: a last line without its line end is still a line.
            close(out_);
            out_ = -1;
            if (pending_.empty()) {
                return std::nullopt;
            }
            // For example, pending_ "done" becomes "done\n": this pass returns "done" and the next
            // call returns nothing.
            pending_ += '\n';
            continue;
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

// Reaps only once. Later calls return the stored result, and a child that never started gives -1.
int ChildProcess::Wait() {
    if (pid_ > 0) {
        int status = 0;
        while (wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = status;
    }
    return status_ ? ExitStatus(*status_) : -1;
}

// Checks with WNOHANG every 10 ms. The result is the raw wait status, so pass it to ExitStatus for
// the exit code.
std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage_);
        if (done == pid_) {
            pid_ = -1;
            status_ = status;
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        // The deadline is checked after a try, so a zero limit still makes one wait4 call.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::Terminate() {
    Signal(SIGTERM);
}

// Only while pid_ names an unreaped child, since after wait4 the same id may belong to another
// process.
void ChildProcess::Signal(int signal) {
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

double ChildProcess::CpuSecondsSoFar() const {
    if (pid_ <= 0) {
        return -1;
    }
    // Each thread's run time in nanoseconds, where the system keeps it: the process's own total
    // below counts in clock ticks of 10 ms, too coarse for a few seconds of a quiet program. A
    // thread that ends between two readings takes its share with it; the programs measured here
    // keep their threads for as long as they run.
    std::error_code error;
    // The first field of each thread's schedstat is its run time in nanoseconds.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    long long nanoseconds = 0;
    bool counted = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long runTime = 0;
        if (schedstat >> runTime) {
            nanoseconds += runTime;
            counted = true;
        }
    }
    // This needs at least one readable thread and a full directory listing; otherwise it falls
    // back to the process's tick counts.
    if (counted && !error) {
        return static_cast<double>(nanoseconds) / 1e9;
    }
    // Fields 14 and 15 of /proc/PID/stat, after the parenthesised command name.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The last ')' closes the command name, which may itself contain spaces or parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Skipping ") " leaves the state as the first word, so the count below starts at field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long ticks[2] = {0, 0};
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks[i - 14] = std::stoll(field);
        }
    }
    // For example, 120 and 30 ticks at 100 ticks per second give 1.5 s.
    return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace support
