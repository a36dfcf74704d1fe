// The greeting tick.
//
//   tool -> box   0x1F "PC___"        every second ("SUPER" once the supervisor mode is on)
//   box -> tool   b1 b2 'A' 'C' 'K'   b1 must not be 0; b2 is not examined (often CR LF)
//
// The first acknowledgement stops the tick for good; the whole upgrade then runs inside that
// one tick.

#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

namespace upgrade {

bool Upgrader::Greet(ReplyBytes& bytes) {
    // A lost port is named once; from then on the ticks go by quietly, as without a port.
    if (LinkLost()) {
        return false;
    }

    link_.PutByte(GreetingLead);
    link_.PutText(state_.SupervisorMode ? SupervisorGreeting : NormalGreeting);

    link_.GetByte(bytes.reply);
    if (LinkLost() || bytes.reply == 0) {
        return false;
    }
    link_.GetByte(bytes.reply);
    for (std::size_t i = 0; i < Acknowledgement.size(); ++i) {
        link_.GetByte(bytes.reply);
        bytes.replyText += static_cast<char>(bytes.reply);
    }
    return !LinkLost() && bytes.replyText == Acknowledgement;
}

bool Upgrader::BoxAnswersGreeting() {
    ReplyBytes bytes;
    return Greet(bytes);
}

}  // namespace upgrade
