#pragma once

// A USB serial adapter between the box's line and the downloader, as FTDI's chips pass on what
// they receive:
//
//   line ──► chip buffer ──(a full packet of 62 bytes, or the latency timer runs out)──► USB
//
// The timer runs from the last packet the chip sent. When it runs out the chip sends what it
// holds, or a packet of its status alone, and starts it again; so on a quiet line it ticks once a
// period, and a short reply that comes between two ticks waits for the next one.

#include <cstdint>
#include <vector>

#include "sim/BoxModel.h"

namespace sim {

class AdapterModel {
public:
    // The data a full USB packet of the chip carries (64 bytes, 2 of them its status).
    static constexpr std::size_t PacketBytes = 62;

    // An adapter whose latency timer is `timer`; 0 is no adapter: every byte passes at once.
    explicit AdapterModel(Micros timer) : timer_(timer) {}

    // A byte has come off the line into the chip at `at`. Bytes come in the order of `at`.
    void Take(std::uint8_t byte, Micros at);

    // Appends to `out` what the chip has passed on by `now`.
    void Release(Micros now, std::vector<std::uint8_t>& out);

    // When the chip next passes bytes on; negative while it holds none.
    Micros NextRelease() const;

private:
    // The bytes held are sent at the tick that has come by `now`, if one has.
    void SendDueTick(Micros now);

    Micros timer_;
    Micros lastPacket_ = 0;
    std::vector<std::uint8_t> held_;    // in the chip's buffer
    std::vector<std::uint8_t> passed_;  // sent on, not yet taken by Release
};

}  // namespace sim
