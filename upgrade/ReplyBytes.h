#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

// The variables the box's answers are read into, for one greeting tick and the upgrade it may
// carry. They start at 0 with each tick.
//
// A byte that does not arrive in its receive window leaves its variable as it was, and the
// logic goes on with that value. This is how the box is understood, not an oversight to tidy:
//
//   - a bare "ACK" after the greeting reads as "KKK" (the missing bytes repeat the one before);
//   - an identity record cut short is checked on the values the earlier fields left in x1 to x4;
//   - a frame whose reply never comes is judged by the previous frame's reply in r1 to r3, and
//     before the first reply they are 0, under which a missing first reply counts as accepting;
//   - r1 goes on from the transfer into the completion reports, so a report byte that never
//     comes reads as the last byte the box sent.
//
// So every read of a reply byte goes into one of these variables, never into a fresh local.
struct ReplyBytes {
    std::uint8_t reply = 0;  // the acknowledgement and the identity's unexamined bytes
    std::string replyText;   // texts built from received bytes, one character per byte
    std::uint8_t x1 = 0, x2 = 0, x3 = 0, x4 = 0;  // OUI pairs, then the four version bytes
    std::uint8_t r1 = 0, r2 = 0, r3 = 0;          // a frame's reply; r1 also the reports' bytes
};

}  // namespace upgrade
