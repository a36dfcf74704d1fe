/*
 * Gathers the turns of each kind into per-box times and per-turn CPU figures, then prints one line
 * per kind that sets every box against the median box of the first kind in the list. Add is called
 * once for each turn before PrintKinds reads the vectors. PrintKinds reads kinds.front(), so the
 * list must not be empty.
 */
#include "bench/SessionKinds.h"

#include <algorithm>
#include <cstdio>

#include "bench/BenchStats.h"

namespace {

constexpr double RatioTarget = 0.99;  // each box of a kind against the first kind's median

}  // namespace

void Kind::Add(const Turn& turn) {
    // One failed turn leaves the whole kind failed.
    ok = ok && turn.ok;
    for (const double s : turn.seconds) {
        // A box recorded as 0 s did not finish whole, so it is left out and no ratio below divides
        // by zero.
        if (s > 0) {
            seconds.push_back(s);
        }
    }
    if (turn.wallSeconds > 0) {
        cpuShare.push_back(100 * turn.cpuSeconds / turn.wallSeconds);
    }
    simShare.push_back(turn.simCpuShare);
    cpuSeconds.push_back(turn.cpuSeconds);
    ownSeconds.push_back(turn.ownCpuSeconds);
    wallSeconds.push_back(turn.wallSeconds);
}

void PrintKinds(const std::vector<Kind>& kinds, double limit, const char* against) {
    const double first = Median(kinds.front().seconds);
    for (const Kind& kind : kinds) {
        std::vector<double> ratios;
        for (const double s : kind.seconds) {
            // Above 1 means faster than the first kind's median: a median of 20 s against a box of
            // 20.1 s gives 0.995, which counts toward `at`.
            ratios.push_back(first / s);
        }
        const auto at =
            std::count_if(ratios.begin(), ratios.end(), [](double r) { return r >= RatioTarget; });
        std::printf(
            "  %-28s boxes %s s, %.4f of the line's limit at their median; against the median "
            "%s: %s, %lld of %zu at %.2f or more; the stations and their runs %.2f %% of "
            "one core, the instrument %.2f %% (medians of the turns)\n",
            kind.label, Spread(kind.seconds).c_str(), limit / Median(kind.seconds), against,
            Spread(ratios).c_str(), static_cast<long long>(at), ratios.size(), RatioTarget,
            Median(kind.cpuShare), Median(kind.simShare));
    }
}
