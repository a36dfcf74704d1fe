#include "app/ConsoleDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/CommandLine.h"
#include "app/Interruption.h"
#include "app/Settings.h"
#include "app/Transcript.h"
#include "package/PackageConstants.h"

ConsoleDisplay::ConsoleDisplay(SerialLink& link, std::filesystem::path packageFolder,
                               std::ostream& transcript, std::ostream& problems,
                               ProgressLine progress)
    : transcript_(transcript),
      progress_(progress),
      link_(link, ProgramName, problems),
      // No keyboard, so no access sequence: the supervisor mode cannot be entered.
      upgrader_(link_, *this, *this, std::move(packageFolder), std::u32string{}) {
    greetingTimer_.setObjectName("Timer1");
    QObject::connect(&greetingTimer_, &QTimer::timeout,
                     [this] { RunHandler([this] { upgrader_.Timer1Timer(); }); });
}

ConsoleDisplay::~ConsoleDisplay() {
    progress_.Clear();
}

template <class Handler>
void ConsoleDisplay::RunHandler(Handler&& handler) {
    ++runningHandlers_;
    CatchAtHandlerBoundary(std::forward<Handler>(handler),
                           [this](std::string_view message) { ShowErrorBox(message); });
    --runningHandlers_;
    // A signal that came during the handler has ended its upgrade through the link. A port lost
    // before a box answered leaves only quiet ticks: the log has named it, and nothing follows.
    if (runningHandlers_ == 0 &&
        (closed_ || interruption::Signal() != 0 || upgrader_.LinkLostLogged())) {
        EndLoop();
    }
}

int ConsoleDisplay::Run() {
    // A signal that came before the start ends the run before the port is opened.
    if (interruption::Signal() != 0) {
        return NotUpgradedExitStatus;
    }
    RunHandler([this] { upgrader_.FormCreate(); });
    if (errorShown_ || !upgrader_.LinkOpened()) {
        startUpFailed_ = true;
        greetingTimer_.stop();
        return NotUpgradedExitStatus;
    }
    if (!closed_ && interruption::Signal() == 0) {
        QEventLoop loop;
        loop_ = &loop;
        interruption::WatchFromEventLoop(&loop, [this] {
            if (runningHandlers_ == 0) {
                EndLoop();
            }
        });
        loop.exec();
        loop_ = nullptr;
    }
    greetingTimer_.stop();
    progress_.Clear();
    return upgrader_.Upgraded() ? UpgradedExitStatus : NotUpgradedExitStatus;
}

void ConsoleDisplay::EndLoop() {
    greetingTimer_.stop();
    if (loop_ != nullptr) {
        loop_->quit();
    }
}

void ConsoleDisplay::ShowErrorBox(std::string_view message) {
    errorShown_ = true;
    Transcribe(ErrorBoxPrefix, ErrorBoxText(message));
}

void ConsoleDisplay::Transcribe(std::string_view prefix, std::string_view text) {
    // Standard output and standard error may be one terminal: the line goes on a clean line.
    progress_.Clear();
    TranscribeLine(transcript_, prefix, text);
}

void ConsoleDisplay::AddLogLine(const std::string& text) {
    Transcribe({}, text);
}

void ConsoleDisplay::SetSizeLabel(const std::string&) {}

void ConsoleDisplay::SetDownloadProgress(int percent) {
    // The last block is padded: the bytes of the image sent stop at its size.
    const std::int64_t size = upgrader_.State().ImageSize;
    progress_.Transfer(
        percent,
        std::min<std::int64_t>(std::int64_t{upgrader_.BlocksSent()} * package::BlockSize, size),
        size);
}

void ConsoleDisplay::SetFlashProgress(int percent) {
    progress_.Flash(percent);
}

void ConsoleDisplay::SetAnimation(bool) {}

void ConsoleDisplay::ShowNotice(const std::string& text) {
    Transcribe(NoticePrefix, text);
}

void ConsoleDisplay::CloseWindow() {
    closed_ = true;
    greetingTimer_.stop();
}

void ConsoleDisplay::PumpEvents() {
    QCoreApplication::processEvents();
}

void ConsoleDisplay::SetInterval(int milliseconds) {
    if (milliseconds <= 0) {
        greetingTimer_.stop();
    } else {
        greetingTimer_.start(milliseconds);
    }
}

int ConsoleDisplay::Interval() const {
    return greetingTimer_.isActive() ? greetingTimer_.interval() : 0;
}
