#pragma once

#include <cstdint>
#include <string>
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
    void DrainNow() override;
    std::string PortName() const override { return portName_; }
    std::string Problem() const override { return problem_; }

    Micros Now() const { return now_; }
    // The event loop runs for this long: time passes, the drain runs every 50 ms.
    void RunEventLoop(Micros duration);
    // One pass of the event loop: the drain runs if its period has come round.
    void ProcessEvents();
    // The device goes away for the given reason: from now on every operation returns at once.
    void MakeLost(std::string reason = "input/output error");
    // The device goes away once the tool has handed this many bytes to the line, all told; that
    // byte and every later one never reach the box.
    void MakeLostAfterSent(std::size_t bytes);
    // The device goes away when the tool next waits for a byte of the box once this many of the
    // box's bytes have reached it, all told.
    void MakeLostAfterReceived(std::size_t bytes);
    // When the box's last byte that the tool received had arrived; -1 before the first.
    Micros LastByteAt() const { return lastByteAt_; }
    // When the device went away; -1 while it has not.
    Micros LostAt() const { return lostAt_; }

    // Every byte the tool handed to the line, in order.
    const std::vector<std::uint8_t>& Sent() const { return sent_; }
    // How many of the box's bytes the drain threw away.
    int Drained() const { return drained_; }
    // How long receives spent waiting, in all.
    Micros TimeInReceives() const { return timeInReceives_; }

private:
    // The periodic drain, which a hold stops.
    void Drain();

    // The device goes away if one of the planned moments has come.
    void MakeLostIfDue();

    BoxModel& box_;
    bool deviceOpens_;
    std::string portName_ = "/dev/ttyV0";
    std::string problem_;
    std::size_t lostAfterSent_ = SIZE_MAX;
    std::size_t lostAfterReceived_ = SIZE_MAX;
    std::size_t received_ = 0;
    Micros lostAt_ = -1;
    Micros lastByteAt_ = -1;
    bool open_ = false;
    bool held_ = false;
    Micros now_ = 0;
    Micros lastDrain_ = 0;
    std::vector<std::uint8_t> sent_;
    int drained_ = 0;
    Micros timeInReceives_ = 0;
};

}  // namespace sim
