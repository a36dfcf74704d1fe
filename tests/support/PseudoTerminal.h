#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

// A pseudo-terminal pair standing in for the cable and the box: the link opens the slave end by
// its path, and whoever plays the box reads and writes the master end.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("cannot make a pseudo-terminal pair");
        }
        const char* name = ptsname(master_);
        if (name == nullptr) {
            throw std::runtime_error("pseudo-terminal has no slave path");
        }
        slavePath_ = name;
    }
    ~PseudoTerminal() { CloseMaster(); }

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    // The box's end: what is written to the link is read here.
    int Master() const { return master_; }

    // Hangs up, as a box's cable being pulled does.
    void CloseMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Sends all of `bytes` to the link; false if the pair broke first.
    bool Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t done = ::write(master_, bytes.data(), bytes.size());
            if (done < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(done));
        }
        return true;
    }

    // Receives up to `n` bytes from the link, waiting at most `limit` in all.
    std::string Read(std::size_t n, std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + limit;
        std::string got;
        char chunk[4096];
        while (got.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{master_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const std::size_t wanted = std::min(sizeof chunk, n - got.size());
            const ssize_t done = ::read(master_, chunk, wanted);
            if (done <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(done));
        }
        return got;
    }

private:
    int master_ = -1;
    std::string slavePath_;
};
