// The model of a USB serial adapter that the benchmark puts between the box and the downloader:
// when each byte from the line reaches the downloader.

#include "sim/AdapterModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using sim::AdapterModel;
using sim::Micros;

namespace {

// When each of the bytes that reach the chip at `arrivals` is passed on, the chip looked at
// whenever it has something to pass on or a byte arrives.
std::vector<Micros> PassedAt(Micros timer, const std::vector<Micros>& arrivals) {
    AdapterModel chip(timer);
    std::vector<Micros> passed;
    std::vector<std::uint8_t> out;
    std::size_t next = 0;
    while (passed.size() < arrivals.size()) {
        const Micros release = chip.NextRelease();
        if (release < 0 && next == arrivals.size()) {
            ADD_FAILURE() << "the chip keeps " << arrivals.size() - passed.size() << " bytes";
            break;
        }
        if (release < 0 || (next < arrivals.size() && arrivals[next] < release)) {
            chip.Take(static_cast<std::uint8_t>(next), arrivals[next]);
            ++next;
            continue;
        }
        out.clear();
        chip.Release(release, out);
        for (const std::uint8_t byte : out) {
            EXPECT_EQ(byte, passed.size()) << "bytes pass in order";
            passed.push_back(release);
        }
    }
    return passed;
}

}  // namespace

TEST(AdapterModel, BytesWaitForAFullPacketOrTheTimersNextTick) {
    std::vector<Micros> packet;
    std::vector<Micros> packetPassed;
    for (int i = 0; i < 62; ++i) {
        packet.push_back(1000 + 87 * i);
        packetPassed.push_back(1000 + 87 * 61);
    }
    packet.push_back(1000 + 87 * 62);
    // The timer starts afresh with the full packet.
    packetPassed.push_back(1000 + 87 * 61 + 16'000);

    struct Row {
        const char* name;
        Micros timer;
        std::vector<Micros> arrivals;
        std::vector<Micros> passed;
    };
    const Row rows[] = {
        {"no adapter", 0, {100, 200, 200}, {100, 200, 200}},
        // A block's reply, 89.2 ms after the tick that passed on the last one.
        {"a reply waits for the next tick",
         16'000,
         {89'060, 89'150, 89'240},
         {96'000, 96'000, 96'000}},
        {"at 1 ms", 1'000, {89'060, 89'150, 89'240}, {90'000, 90'000, 90'000}},
        // Each tick that finds the chip empty sends its status and starts the timer again.
        {"the ticks keep their period on a quiet line", 16'000, {5'000, 40'000}, {16'000, 48'000}},
        {"a byte that comes as the timer runs out waits a whole period", 1'000, {3'000}, {4'000}},
        {"a full packet goes at once", 16'000, packet, packetPassed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PassedAt(row.timer, row.arrivals), row.passed);
    }
}
