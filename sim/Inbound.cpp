#include "sim/Inbound.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sim {

namespace {

// At most this many of the downloader's bytes are taken from the line at a time, so that its
// send queue empties as a line's does, a piece every few milliseconds.
constexpr std::int64_t ReadChunk = 64;
constexpr std::size_t ReadBufferSize = 4096;

}  // namespace

bool Inbound::Deliver(BoxModel& box, Micros now) {
    if (since_ < 0) {
        return true;
    }
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0) {
        waiting = 0;
    }
    if (waiting <= 0) {
        // Readable yet nothing to read: the line may have gone, which only a read tells.
        std::uint8_t probe[ReadBufferSize];
        const ssize_t n = read(fd_, probe, sizeof probe);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            box.Receive(probe[i], since_);  // came in just now, after all
        }
        since_ = -1;
        return true;
    }
    std::int64_t carried = 0;
    const std::int64_t most = std::min<std::int64_t>(waiting, ReadBufferSize);
    if (box.ArrivalOf(most, since_) <= now) {
        carried = most;  // all of it is through, as always on an instant line
    } else {
        while (carried < most && box.ArrivalOf(carried + 1, since_) <= now) {
            ++carried;
        }
    }
    if (carried > 0) {
        std::uint8_t buffer[ReadBufferSize];
        const ssize_t n = read(fd_, buffer, static_cast<std::size_t>(carried));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            box.Receive(buffer[i], since_);
        }
        waiting -= static_cast<int>(std::max<ssize_t>(n, 0));
    }
    if (waiting <= 0) {
        since_ = -1;
        next_ = -1;
        return true;
    }
    // Wake when the next piece is through: at most a chunk, and never past a byte after
    // which the box may answer.
    const std::int64_t beforeAnswer = std::max<std::int64_t>(1, box.BytesBeforeAnswer());
    const std::int64_t piece = std::min<std::int64_t>({waiting, ReadChunk, beforeAnswer});
    next_ = box.ArrivalOf(piece, since_);
    answerable_ = piece == beforeAnswer;
    answerAt_ = box.ArrivalOf(std::min<std::int64_t>(waiting, beforeAnswer), since_);
    return true;
}

}  // namespace sim
