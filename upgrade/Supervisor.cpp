// The supervisor mode: a service path the window does not show. Typing the six-character access
// sequence switches the run to it for good; the box is then greeted with "SUPER", is not checked,
// and is sent the whole image, head area included.
//
//   tool -> box   0x1F "SUPER"
//   box -> tool   b1 b2 "ACK"                       no identity record follows
//   tool -> box   BlockCountLo BlockCountHi         no "ok"; then the frames from offset 0

#include "package/PackageConstants.h"
#include "upgrade/Upgrader.h"

void Upgrader::RxMemoKeyPress(char32_t key) {
    // Once the box has acknowledged, the running upgrade keeps the geometry it started with.
    if (SupervisorMode || upgradeStarted_ || AccessSequence.empty()) {
        return;
    }
    if (key != AccessSequence[static_cast<std::size_t>(KeyIndex - 1)]) {
        // The key that broke the sequence does not start a new attempt.
        KeyIndex = 1;
        return;
    }
    ++KeyIndex;
    if (KeyIndex > static_cast<std::int32_t>(AccessSequence.size())) {
        display_.AddLogLine("1. Supervisor Mode");
        SupervisorMode = true;
        ApplyGeometry(ImageSize + package::HeadAreaSize);
        ShowSizeLabel(0);
    }
}

void Upgrader::StartSupervisorUpgrade() {
    link_.PutByte(BlockCountLo);
    link_.PutByte(BlockCountHi);
    display_.AddLogLine("2. Start Software Upgrade");
    display_.AddLogLine("3. Start DownLoad");
    if (!UploadFile()) {
        display_.ShowNotice("Software Upgrade Fail !!!");
        display_.CloseWindow();
    }
}
