#include "bench/ProcessMemory.h"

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
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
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
            return std::atoll(line.c_str() + 4);
        }
    }
    return 0;
}

}  // namespace

long long TreePssKib(pid_t root) {
    const auto children = Children();
    long long sum = 0;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        sum += PssKib(pid);
        const auto [from, to] = children.equal_range(pid);
        for (auto child = from; child != to; ++child) {
            todo.push_back(child->second);
        }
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
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
      }) {}

long long PssPeak::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return peak_;
}
