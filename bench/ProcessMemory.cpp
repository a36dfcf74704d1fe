/*
 * Sums CPU time and proportional set size (PSS) over a process and all its descendants by reading
 * /proc. One scan builds a parent-to-children map, Tree walks it outward from the root, and the
 * two Tree functions add up each process's figure. PssPeak samples the tree's PSS on its own
 * thread every half second from construction until Stop, keeping the highest value seen.
 */
#include "bench/ProcessMemory.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each process's parent, from /proc/PID/stat (its fourth field, after the name in parentheses).
std::multimap<pid_t, pid_t> Children() {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    // The error_code form reports a failure to open /proc without throwing, leaving the map with
    // whatever was read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are processes; names such as "self" and "sys" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // Searched from the right, because the name in parentheses may itself contain spaces or
        // parentheses; the state field follows this bracket.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        // A process that exited between the listing and the read gives an empty line and is left
        // out.
        if (fields >> state >> parent) {
            children.emplace(parent, static_cast<pid_t>(std::atoi(name.c_str())));
        }
    }
    return children;
}

long long PssKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) {
            // The figure is in kB, parsed from just after "Pss:"; a process whose file cannot be
            // read counts as 0.
            return std::atoll(line.c_str() + 4);
        }
    }
    return 0;
}

// utime, stime, cutime and cstime of /proc/PID/stat (its fields 14 to 17), in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 1));
    // From its state (field 3) to the faults of its children (field 13).
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    long long ticks = 0;
    long long sum = 0;
    // This sums the process's own time and the time of children it has waited for.
    for (int i = 14; i <= 17 && fields >> ticks; ++i) {
        sum += ticks;
    }
    return sum;
}

// Every process of the tree under `root`, `root` first.
std::vector<pid_t> Tree(pid_t root) {
    const auto children = Children();
    std::vector<pid_t> tree = {root};
    // An index loop, because push_back may reallocate the vector; descendants at any depth are
    // reached this way, using one snapshot of /proc, so processes started later are missed.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [from, to] = children.equal_range(tree[i]);
        for (auto child = from; child != to; ++child) {
            tree.push_back(child->second);
        }
    }
    return tree;
}

}  // namespace

double TreeCpuSeconds(pid_t root) {
    long long ticks = 0;
    for (const pid_t pid : Tree(root)) {
        ticks += CpuTicks(pid);
    }
    // Ticks are divided by the ticks per second; for example, 250 ticks at 100 Hz give 2.5 s.
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long long TreePssKib(pid_t root) {
    long long sum = 0;
    for (const pid_t pid : Tree(root)) {
        sum += PssKib(pid);
    }
    return sum;
}

PssPeak::PssPeak(pid_t root)
    : thread_([this, root] {
          while (!stop_) {
              const long long now = TreePssKib(root);
              if (now > peak_) {
                  peak_ = now;
              }
              // Peaks shorter than the half-second interval can be missed, and Stop may wait up to
              // that long for the join.
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
      }) {}

long long PssPeak::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        // peak_ is read only after the sampler has finished.
        thread_.join();
    }
    return peak_;
}
