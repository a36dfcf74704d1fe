#pragma once

// What the box model's tests share: the identity of the demo box, a box on an instant line, and
// the start of an upgrade as the tool makes it.

#include <string>
#include <vector>

#include "ToolScript.h"
#include "sim/BoxModel.h"

namespace simtest {

using namespace std::string_literals;

inline const std::string DefaultIdentity =
    Identity("\x00\x1A\x2B"s, "NLX-1000", "\x01\x02"s, "\x01\x05"s);

// A box whose line is instant, so that only the bytes matter.
inline sim::BoxConfig Instant() {
    sim::BoxConfig config;
    config.LineBaud = 0;
    config.ReplyDelay = 0;
    config.FlashStepTime = 0;
    return config;
}

// Greets, starts an upgrade of the given number of blocks and throws the answers away.
inline void StartUpgrade(sim::BoxModel& box, int blocks) {
    Feed(box, Greeting());
    Feed(box, ToBytes("ok"));
    Feed(box, Counts(blocks));
    TakeAll(box);
}

// Sends blocks [from, to) of the image and returns what the box answered to each.
inline std::vector<std::string> SendBlocks(sim::BoxModel& box, const Bytes& image, int from,
                                           int to) {
    std::vector<std::string> replies;
    for (int block = from; block < to; ++block) {
        Feed(box, Frame(image, block));
        replies.push_back(TakeAll(box));
    }
    return replies;
}

}  // namespace simtest
