#pragma once

// What the programs that keep a serial line's time share: their clock, the pipe through which a
// signal ends their wait, the earlier of two moments, and how long to sleep until one.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "sim/BoxModel.h"

namespace sim {

// Microseconds since the program first asked.
inline Micros Now() {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

// The earlier of two moments, either of which may be absent (negative).
inline Micros Earlier(Micros a, Micros b) {
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return std::min(a, b);
}

// How long to sleep from now until `until` (negative: no limit).
inline std::optional<timespec> Timeout(Micros now, Micros until) {
    constexpr Micros NanosPerMicro = 1000;
    if (until < 0) {
        return std::nullopt;
    }
    const Micros left = std::max<Micros>(0, until - now);
    return timespec{static_cast<time_t>(left / MicrosPerSecond),
                    static_cast<long>(left % MicrosPerSecond * NanosPerMicro)};
}

namespace detail {
inline int signalPipe[2] = {-1, -1};
inline void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}
}  // namespace detail

// SIGINT and SIGTERM make the descriptor this returns readable, so that a program waiting in
// poll() sees them among its lines; SIGPIPE is ignored. -1 when no pipe could be made.
inline int SignalPipe() {
    if (detail::signalPipe[0] < 0 && pipe(detail::signalPipe) != 0) {
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = detail::OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return detail::signalPipe[0];
}

}  // namespace sim
