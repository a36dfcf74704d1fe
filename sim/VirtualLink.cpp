/*
 * Simulates a serial link to a BoxModel on a virtual clock, now_, that jumps rather than waits:
 * receives move it to each byte's arrival or to the window's end, and RunEventLoop moves it
 * through each due drain. Bytes put reach the box stamped with now_, and its queued output is
 * either taken by GetBytes or discarded by the drain. Loss is forced by MakeLost or planned by
 * byte counts, checked before each put and before each byte taken.
 */
#include "sim/VirtualLink.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "link/LinkConstants.h"

namespace sim {

namespace {

constexpr Micros ToMicros(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
}

constexpr Micros ReceiveWindow = ToMicros(serial::ReceiveWindow);
constexpr Micros DrainPeriod = ToMicros(serial::DrainPeriod);

}  // namespace

VirtualLink::VirtualLink(BoxModel& box, bool deviceOpens) : box_(box), deviceOpens_(deviceOpens) {}

bool VirtualLink::OpenLink() {
    if (!deviceOpens_) {
        if (problem_.empty()) {
            problem_ = "no such device";
        }
        return false;
    }
    open_ = true;
    // Opening discards whatever is queued, which is not the drain's doing; the drain counts its
    // period from here.
    for (auto next = box_.PeekOutput(); next && next->At <= now_; next = box_.PeekOutput()) {
        box_.PopOutput();
    }
    lastDrain_ = now_;
    return true;
}

bool VirtualLink::PutByte(std::uint8_t b) {
    // Checked before the byte is recorded: with MakeLostAfterSent(3), three bytes reach the box
    // and the fourth call returns false.
    MakeLostIfDue();
    if (!open_) {
        return false;
    }
    sent_.push_back(b);
    // The driver takes the byte at once; the box model knows how long the line takes with it.
    box_.Receive(b, now_);
    return true;
}

bool VirtualLink::PutText(std::string_view text) {
    for (char c : text) {
        if (!PutByte(static_cast<std::uint8_t>(c))) {
            return false;
        }
    }
    return true;
}

int VirtualLink::GetBytes(std::uint8_t* buffer, int n) {
    const Micros start = now_;
    // Each byte taken restarts the window from its arrival: with window W, bytes at t and t+W are
    // both taken, and one at t+2W+1 ends the call with now_ at t+2W.
    Micros windowFrom = now_;
    int count = 0;
    while (count < n) {
        MakeLostIfDue();
        if (!open_) {
            break;
        }
        const auto next = box_.PeekOutput();
        if (next && next->At <= windowFrom + ReceiveWindow) {
            now_ = std::max(now_, next->At);
            buffer[count++] = next->Byte;
            box_.PopOutput();
            ++received_;
            lastByteAt_ = now_;
            windowFrom = now_;
        } else {
            now_ = std::max(now_, windowFrom + ReceiveWindow);
            break;
        }
    }
    // Includes the final jump to the window's end after a timeout.
    timeInReceives_ += now_ - start;
    return count;
}

void VirtualLink::HoldDrain(bool held) {
    held_ = held;
}

void VirtualLink::RunEventLoop(Micros duration) {
    const Micros end = now_ + duration;
    if (open_) {
        // A drain that fell due during a receive runs as soon as the loop runs again.
        while (std::max(now_, lastDrain_ + DrainPeriod) <= end) {
            now_ = std::max(now_, lastDrain_ + DrainPeriod);
            Drain();
        }
    }
    now_ = end;
}

void VirtualLink::ProcessEvents() {
    if (open_ && now_ - lastDrain_ >= DrainPeriod) {
        Drain();
    }
}

void VirtualLink::MakeLost(std::string reason) {
    // Reason and time are kept from the first loss only; later calls just keep the link closed and
    // unopenable.
    if (open_) {
        problem_ = std::move(reason);
        lostAt_ = now_;
    }
    open_ = false;
    deviceOpens_ = false;
}

void VirtualLink::MakeLostAfterSent(std::size_t bytes) {
    lostAfterSent_ = bytes;
}

void VirtualLink::MakeLostAfterReceived(std::size_t bytes) {
    lostAfterReceived_ = bytes;
}

void VirtualLink::MakeLostIfDue() {
    // The SIZE_MAX defaults mean a planned loss never comes due.
    if (open_ && (sent_.size() >= lostAfterSent_ || received_ >= lostAfterReceived_)) {
        MakeLost();
    }
}

void VirtualLink::Drain() {
    // Moves on even while held, so a held period is skipped rather than run later.
    lastDrain_ = now_;
    if (!held_) {
        DrainNow();
    }
}

void VirtualLink::DrainNow() {
    if (!open_) {
        return;
    }
    for (auto next = box_.PeekOutput(); next && next->At <= now_; next = box_.PeekOutput()) {
        box_.PopOutput();
        ++drained_;
    }
}

}  // namespace sim
