#pragma once

// A paced line towards the box: the downloader's bytes wait in the pseudo-terminal as in a
// line's send queue, and are handed to the box model only once the line could have carried them,
// ten bit times each, one after another from when they were handed over.

#include "sim/BoxModel.h"

namespace sim {

// The downloader's bytes that wait on the line for the box.
class Inbound {
public:
    explicit Inbound(int fd) : fd_(fd) {}

    // Bytes have come in at `now` while the line was being watched.
    void Arrived(Micros now) {
        if (since_ < 0) {
            since_ = now;
        }
    }
    // Whether the line must be watched for new bytes: when none are known to wait.
    bool Watching() const { return since_ < 0; }

    // Hands the box the bytes the line has carried by now; false when the line has gone.
    bool Deliver(BoxModel& box, Micros now);

    // When the next bytes are through (negative: none waiting).
    Micros Next() const { return since_ < 0 ? -1 : next_; }
    // Whether the box may answer once the next bytes are through: then they are due on time.
    bool NextAnswerable() const { return since_ >= 0 && answerable_; }
    // When the bytes waiting up to the next one after which the box may answer are through
    // (negative: none waiting): a wake-up for a later piece must not pass it.
    Micros AnswerAt() const { return since_ < 0 ? -1 : answerAt_; }

private:
    int fd_;
    Micros since_ = -1;  // when bytes were seen waiting on an idle line; -1: none waiting
    Micros next_ = -1;
    bool answerable_ = false;
    Micros answerAt_ = -1;
};

}  // namespace sim
