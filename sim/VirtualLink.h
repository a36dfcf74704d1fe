#pragma once

#include <cstdint>
#include <vector>

#include "link/SerialLink.h"
#include "sim/BoxModel.h"

namespace sim {

// A SerialLink to a BoxModel on a virtual clock: waiting makes time jump instead of passing, so
// an upgrade with all its receive windows runs in milliseconds and the same way every time.
// Times and windows are those of the real link: 200 ms receive window, 50 ms drain.
class VirtualLink : public SerialLink {
public:
    explicit VirtualLink(BoxModel& box, bool deviceOpens = true);

    bool OpenLink() override;
    bool PutByte(std::uint8_t b) override;
    bool PutText(std::string_view text) override;
    int GetBytes(std::uint8_t* buffer, int n) override;
    void HoldDrain(bool held) override;

    Micros Now() const { return now_; }
    // The event loop runs for this long: time passes, the drain runs every 50 ms.
    void RunEventLoop(Micros duration);
    // One pass of the event loop: the drain runs if its period has come round.
    void ProcessEvents();
    // The device goes away: from now on every operation returns at once.
    void Unplug();

    // Every byte the tool handed to the line, in order.
    const std::vector<std::uint8_t>& Sent() const { return sent_; }
    // How many of the box's bytes the drain threw away.
    int Drained() const { return drained_; }
    // How long receives spent waiting, in all.
    Micros TimeInReceives() const { return timeInReceives_; }

private:
    void Drain();

    BoxModel& box_;
    bool deviceOpens_;
    bool open_ = false;
    bool held_ = false;
    Micros now_ = 0;
    Micros lastDrain_ = 0;
    std::vector<std::uint8_t> sent_;
    int drained_ = 0;
    Micros timeInReceives_ = 0;
};

}  // namespace sim
