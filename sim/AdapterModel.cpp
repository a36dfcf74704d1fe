/*
 * Models the chip's buffering: Take puts each byte in held_ and moves held bytes to passed_ when a
 * packet fills or a timer tick has come. Release flushes any tick due by `now`, then hands out
 * passed_. Ticks are counted from lastPacket_.
 */
#include "sim/AdapterModel.h"

namespace sim {

void AdapterModel::SendDueTick(Micros now) {
    if (held_.empty() || lastPacket_ + timer_ > now) {
        return;
    }
    lastPacket_ += timer_;
    passed_.insert(passed_.end(), held_.begin(), held_.end());
    held_.clear();
}

void AdapterModel::Take(std::uint8_t byte, Micros at) {
    if (timer_ <= 0) {
        lastPacket_ = at;
        passed_.push_back(byte);
        return;
    }
    SendDueTick(at);
    if (held_.empty() && at >= lastPacket_ + timer_) {
        // The ticks that came while the chip held nothing each sent a status packet.
        lastPacket_ += (at - lastPacket_) / timer_ * timer_;
    }
    held_.push_back(byte);
    if (held_.size() == PacketBytes) {
        lastPacket_ = at;
        passed_.insert(passed_.end(), held_.begin(), held_.end());
        held_.clear();
    }
}

void AdapterModel::Release(Micros now, std::vector<std::uint8_t>& out) {
    if (timer_ > 0) {
        SendDueTick(now);
    }
    out.insert(out.end(), passed_.begin(), passed_.end());
    passed_.clear();
}

Micros AdapterModel::NextRelease() const {
    if (!passed_.empty()) {
        return lastPacket_;
    }
    return held_.empty() ? -1 : lastPacket_ + timer_;
}

}  // namespace sim
