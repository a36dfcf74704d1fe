// line_relay: a 115200-baud 8N1 serial line between a client and a box, as an outside observer
// sees it: the client opens one end of a new pseudo-terminal pair (its path goes to standard
// output), the box is a device given on the command line (an instant stb-sim), and the program
// carries the bytes between them at the line's pace, in both directions, each byte handed on
// when its last bit has arrived.
//
// It times the upgrade on the line itself, from the box's side: from the moment the start word's
// first bit goes on the line to the moment the last bit of the box's last byte reaches the
// client. How the client keeps its own time, what it writes in its transcript and when, do not
// enter. The line's idle stretches in that time are told apart by whose turn it was: the
// client's (from the last bit of the box's bytes to the client's next bytes) or the box's. When
// the box has gone and its last bytes are through, the figures go to standard output, one line:
//
//   line-us T client-idle-us C client-turns N client-median-us M client-p90-us P
//   client-max-us X box-idle-us B
//
// The program runs at real-time priority where its parent gives it that, so that other programs
// cannot make the line late, and it never waits awake: a pseudo-terminal's bytes are carried by
// the kernel's workers, which a real-time program looking at the line without sleeping would
// keep off its processor, holding up the very bytes it waits for.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/LinkConstants.h"
#include "sim/BoxModel.h"
#include "sim/LineTime.h"
#include "upgrade/UpgradeConstants.h"

namespace {

using sim::Micros;

constexpr unsigned long TimerSlackNanos = 1000;
// The box's bytes before its answer are handed on in pieces of at most this many, so that the
// relay wakes a few times a frame, not once a byte.
constexpr std::size_t PieceBytes = 64;
constexpr std::size_t ReadSize = 4096;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "line_relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        Fail("cannot read the line settings");
    }
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        Fail("cannot set raw mode");
    }
}

// One direction of the line: what has been handed to it and when each byte is through.
struct Lane {
    explicit Lane(int fd) : to(fd), clock(serial::BaudRate) {}

    struct Byte {
        std::uint8_t value;
        Micros through;
    };
    int to;
    sim::LineClock clock;
    std::deque<Byte> waiting;

    // Bytes handed over at `now`; returns when the first of them starts on the line.
    Micros Take(const std::uint8_t* bytes, std::size_t n, Micros now) {
        const Micros start = std::max(now, clock.Free());
        for (std::size_t i = 0; i < n; ++i) {
            waiting.push_back({bytes[i], clock.Carry(now)});
        }
        return start;
    }
    // Hands on the bytes that are through by `now`; false when the far end cannot take them.
    bool Deliver(Micros now) {
        std::uint8_t out[ReadSize];
        std::size_t n = 0;
        while (n < waiting.size() && n < sizeof out && waiting[n].through <= now) {
            out[n] = waiting[n].value;
            ++n;
        }
        std::size_t written = 0;
        while (written < n) {
            const ssize_t w = write(to, out + written, n - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && errno == EAGAIN) {
                break;  // handed on at the next turn, late: the far end is not reading
            } else {
                return false;
            }
        }
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(written));
        return true;
    }
    // When the relay must next hand bytes on: the end of the next piece, or the first byte.
    Micros Next(std::size_t piece) const {
        if (waiting.empty()) {
            return -1;
        }
        return waiting[std::min(piece, waiting.size()) - 1].through;
    }
};

Micros Percentile(std::vector<Micros> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--box") {
        std::fprintf(stderr, "Usage: line_relay --box DEVICE\n");
        return 2;
    }
    const std::string boxDevice = argv[2];
    const int signalled = sim::SignalPipe();
    if (signalled < 0) {
        Fail("cannot make a pipe");
    }
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, TimerSlackNanos);
#endif

    // The client's end; its peer is held open so that the client's closing never hangs it up.
    const int client = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (client < 0 || grantpt(client) != 0 || unlockpt(client) != 0) {
        Fail("cannot open a pseudo-terminal");
    }
    const char* clientPath = ptsname(client);
    if (clientPath == nullptr) {
        Fail("cannot name the pseudo-terminal");
    }
    const int heldPeer = open(clientPath, O_RDWR | O_NOCTTY);
    if (heldPeer < 0) {
        Fail("cannot open the client's end");
    }
    MakeRaw(heldPeer);
    const int box = open(boxDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (box < 0) {
        Fail("cannot open " + boxDevice);
    }
    MakeRaw(box);
    std::printf("%s\n", clientPath);
    std::fflush(stdout);

    Lane toBox(box);
    Lane toClient(client);
    bool boxGone = false;
    std::string startMatch;  // the client's latest bytes, as far as they match the start word
    Micros lineStart = -1;   // the start word's first bit on the line
    Micros clientIdle = 0;
    Micros boxIdle = 0;
    std::vector<Micros> clientTurns;

    // Bytes from one end: the line's idle stretch before them goes to that end's account.
    const auto take = [&](int fd, Lane& lane, bool fromClient, Micros now) {
        std::uint8_t buffer[ReadSize];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return n == 0 || (errno != EAGAIN && errno != EINTR) ? -1 : 0;
        }
        const Micros idleSince = std::max(toBox.clock.Free(), toClient.clock.Free());
        const bool lineIdle = toBox.waiting.empty() && toClient.waiting.empty() && now > idleSince;
        if (lineStart >= 0 && lineIdle) {
            if (fromClient) {
                clientIdle += now - idleSince;
                clientTurns.push_back(now - idleSince);
            } else {
                boxIdle += now - idleSince;
            }
        }
        const Micros first = lane.Take(buffer, static_cast<std::size_t>(n), now);
        if (fromClient && lineStart < 0) {
            // The start word: the first time the client's bytes spell it.
            const std::string_view word = upgrade::UpgradeStart;
            for (ssize_t i = 0; i < n && lineStart < 0; ++i) {
                startMatch += static_cast<char>(buffer[i]);
                if (!word.starts_with(startMatch)) {
                    startMatch = startMatch.back() == word[0] ? std::string(1, word[0]) : "";
                }
                if (startMatch == word) {
                    const Micros byteTime = sim::LineTime(serial::BaudRate, 1);
                    lineStart = first + (i + 1 - static_cast<ssize_t>(word.size())) * byteTime;
                }
            }
        }
        return static_cast<int>(n);
    };

    for (;;) {
        const Micros now = sim::Now();
        if (!toBox.waiting.empty() && !toBox.Deliver(now)) {
            toBox.waiting.clear();  // the box has gone: what it did not take is lost
        }
        if (!toClient.waiting.empty() && !toClient.Deliver(now)) {
            Fail("cannot write to the client's end");
        }
        if (boxGone && toClient.waiting.empty()) {
            break;
        }

        // Moments the client or the box sees are kept to the microsecond: the box's bytes one by
        // one, the client's in pieces (the box answers only at a piece's end).
        const Micros wake = sim::Earlier(toClient.Next(1), toBox.Next(PieceBytes));
        const Micros before = sim::Now();
        pollfd fds[3] = {
            {client, POLLIN, 0},
            {box, static_cast<short>(boxGone ? 0 : POLLIN), 0},
            {signalled, POLLIN, 0},
        };
        const std::optional<timespec> timeout = sim::Timeout(before, wake);
        const int ready = ppoll(fds, 3, timeout ? &*timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("poll");
        }
        if (fds[2].revents != 0) {
            break;
        }
        const Micros seen = sim::Now();
        if (fds[0].revents & POLLIN) {
            take(client, toBox, true, seen);
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (take(box, toClient, false, seen) < 0) {
                boxGone = true;
            }
        }
    }

    const Micros lineEnd = toClient.clock.Free();
    std::printf(
        "line-us %lld client-idle-us %lld client-turns %zu client-median-us %lld client-p90-us "
        "%lld client-max-us %lld box-idle-us %lld\n",
        static_cast<long long>(lineStart >= 0 ? lineEnd - lineStart : -1),
        static_cast<long long>(clientIdle), clientTurns.size(),
        static_cast<long long>(Percentile(clientTurns, 0.5)),
        static_cast<long long>(Percentile(clientTurns, 0.9)),
        static_cast<long long>(Percentile(clientTurns, 1.0)), static_cast<long long>(boxIdle));
    std::fflush(stdout);
    close(heldPeer);
    close(client);
    close(box);
    return 0;
}
