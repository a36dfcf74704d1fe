#include "console/ConsoleDisplay.h"

#include <algorithm>
#include <utility>

#include "package/PackageConstants.h"

ConsoleDisplay::ConsoleDisplay(RunSession::Setup setup, ProgressLine progress)
    : progress_(progress), session_(WithoutKeyboard(std::move(setup)), *this) {}

ConsoleDisplay::~ConsoleDisplay() {
    progress_.Clear();
}

RunSession::Setup ConsoleDisplay::WithoutKeyboard(RunSession::Setup setup) {
    // No keyboard, so no access sequence: the supervisor mode cannot be entered.
    setup.accessSequence.clear();
    return setup;
}

int ConsoleDisplay::Run() {
    const int status = session_.Run();
    progress_.Clear();
    return status;
}

void ConsoleDisplay::BeforeTranscriptLine() {
    // Standard output and standard error may be one terminal: the line goes on a clean line.
    progress_.Clear();
}

void ConsoleDisplay::ShowDownloadProgress(int percent) {
    // The last block is padded: the bytes of the image sent stop at its size.
    const upgrade::Upgrader& upgrader = session_.Upgrade();
    const std::int64_t size = upgrader.State().ImageSize;
    progress_.Transfer(
        percent,
        std::min<std::int64_t>(std::int64_t{upgrader.BlocksSent()} * package::BlockSize, size),
        size);
}

void ConsoleDisplay::ShowFlashProgress(int percent) {
    progress_.Flash(percent);
}
