// The supervisor mode: a service path the window does not show. Typing the six-character access
// sequence switches the run to it for good; the box is then greeted with "SUPER", is not checked,
// and is sent the whole image, head area included.
//
//   tool -> box   0x1F "SUPER"
//   box -> tool   b1 b2 "ACK"                       no identity record follows
//   tool -> box   BlockCountLo BlockCountHi         no "ok"; then the frames from offset 0

#include "package/PackageConstants.h"
#include "upgrade/Upgrader.h"

namespace upgrade {

void Upgrader::SupervisorKey(char32_t key) {
    // Once the box has acknowledged, the running upgrade keeps the geometry it started with.
    if (state_.SupervisorMode || upgradeStarted_ || state_.AccessSequence.empty()) {
        return;
    }
    if (key != state_.AccessSequence[static_cast<std::size_t>(state_.KeyIndex - 1)]) {
        // The key that broke the sequence does not start a new attempt.
        state_.KeyIndex = 1;
        return;
    }
    ++state_.KeyIndex;
    if (state_.KeyIndex > static_cast<std::int32_t>(state_.AccessSequence.size())) {
        display_.AddLogLine("1. Supervisor Mode");
        state_.SupervisorMode = true;
        ApplyGeometry(state_.ImageSize + package::HeadAreaSize);
        ShowSizeLabel(0);
    }
}

void Upgrader::StartSupervisorDownload() {
    link_.PutByte(state_.BlockCountLo);
    link_.PutByte(state_.BlockCountHi);
    display_.AddLogLine("2. Start Software Upgrade");
    display_.AddLogLine("3. Start DownLoad");
}

}  // namespace upgrade
