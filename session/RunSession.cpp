#include "session/RunSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSysInfo>
#include <QUuid>
#include <exception>
#include <utility>

#include "package/Package.h"
#include "session/Interruption.h"
#include "session/Program.h"
#include "session/RunOutcome.h"
#include "session/Transcript.h"

// The link as the session hands it to the upgrade. Once a signal has asked the program to end,
// every operation returns at once and the link's problem names the signal, so the upgrade ends
// as it does when a port is lost, within one receive window. A port that does not open is also
// explained on the problems stream (standard error), one line with the port's name and the
// reason, for whoever started the program from a terminal; the notice stays as the upgrade
// words it.
class RunSession::SessionLink final : public SerialLink {
public:
    SessionLink(SerialLink& link, std::ostream& problems, RunView& view)
        : link_(link), problems_(problems), view_(view) {}

    // The port is not refused once a signal has come: that would read as a port that does not
    // open. A run does not start once a signal has come, and one that comes while the port
    // opens ends the run at the first operation after it.
    bool OpenLink() override {
        const bool opened = link_.OpenLink();
        if (!opened) {
            const std::string problem = Problem();
            openProblem_ = problem.empty() ? std::string("not opened") : problem;
            // A control byte in the name would break the line or drive the terminal.
            problems_ << ProgramName << ": cannot open "
                      << package::EscapeControlBytes(link_.PortName()) << ": " << openProblem_
                      << '\n'
                      << std::flush;
        }
        return opened;
    }
    // Each of these may wait for the device or the box: what the front end holds back goes out
    // first, when due.
    bool PutByte(std::uint8_t b) override {
        view_.BeforeWaiting(RunView::Wait::ForTheBox);
        return !Interrupted() && link_.PutByte(b);
    }
    bool PutText(std::string_view text) override {
        view_.BeforeWaiting(RunView::Wait::ForTheBox);
        return !Interrupted() && link_.PutText(text);
    }
    int GetBytes(std::uint8_t* buffer, int n) override {
        view_.BeforeWaiting(RunView::Wait::ForTheBox);
        return Interrupted() ? 0 : link_.GetBytes(buffer, n);
    }
    void HoldDrain(bool held) override { link_.HoldDrain(held); }
    void DrainNow() override {
        if (!Interrupted()) {
            link_.DrainNow();
        }
    }
    void GiveWayToOutput() override {
        if (!Interrupted() && view_.WorksAfterHandOver()) {
            link_.GiveWayToOutput();
        }
    }
    std::string PortName() const override { return link_.PortName(); }
    bool HeldElsewhere() const override { return link_.HeldElsewhere(); }
    std::string Problem() const override {
        const int signal = interruption::Signal();
        if (tripped_ && signal != 0) {
            return "interrupted by " + interruption::SignalName(signal);
        }
        return link_.Problem();
    }

    // Whether the upgrade has met the interruption: an operation was refused because of it.
    bool Tripped() const { return tripped_; }
    // Why the port did not open, as the problems stream says it; empty while it has not failed.
    const std::string& OpenProblem() const { return openProblem_; }

private:
    bool Interrupted() {
        if (interruption::Signal() == 0) {
            return false;
        }
        tripped_ = true;
        return true;
    }

    SerialLink& link_;
    std::ostream& problems_;
    RunView& view_;
    std::string openProblem_;
    bool tripped_ = false;
};

RunSession::RunSession(Setup setup, RunView& view)
    : link_(std::make_unique<SessionLink>(setup.link, setup.problems, view)),
      view_(view),
      transcript_(setup.transcript),
      problems_(setup.problems),
      recordFile_(setup.recordFile),
      recordOnlyABox_(setup.recordOnlyABox),
      record_(QString::fromStdString(setup.link.PortName()), setup.packageFolder,
              setup.run.empty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                : QString::fromStdString(setup.run),
              setup.stationName.empty() ? QSysInfo::machineHostName()
                                        : QString::fromStdString(setup.stationName)),
      upgrader_(*link_, *this, *this, std::move(setup.packageFolder),
                std::move(setup.accessSequence)) {
    if (!setup.expectedImages.empty()) {
        upgrader_.CheckLibrary(
            [this, images = std::move(setup.expectedImages)](package::Library& library) {
                digest::CheckImages(library, images);
                // What is left of the library is what the station read: the record need not
                // take those images' digests again.
                for (const package::LibraryPackage& package : library.Packages) {
                    for (const digest::ExpectedImage& image : images) {
                        if (image.package == package.Name) {
                            record_.NoteImageDigest(package.Image, image.sha256);
                        }
                    }
                }
            });
    }
    std::function<void(upgrade::Stage)> noteStage;
    if (setup.latencyHint != nullptr) {
        noteStage = WatchRun(record_, *setup.latencyHint, *this, upgrader_);
    } else {
        noteStage = [this](upgrade::Stage stage) { record_.NoteStage(stage); };
    }
    upgrader_.WatchStages([this, noteStage = std::move(noteStage)](upgrade::Stage stage) {
        noteStage(stage);
        view_.ShowStage(stage);
    });
    greetingTimer_.setObjectName("Timer1");
    QObject::connect(&greetingTimer_, &QTimer::timeout, [this] {
        if (!closed_) {
            RunHandler([this] {
                if (view_.BeforeGreetingTick()) {
                    upgrader_.GreetingTick();
                }
            });
        }
    });
}

RunSession::~RunSession() = default;

template <class Handler>
void RunSession::RunHandler(Handler&& handler) {
    ++runningHandlers_;
    CatchAtHandlerBoundary(std::forward<Handler>(handler),
                           [this](std::string_view message) { ShowErrorBox(message); });
    --runningHandlers_;
    if (runningHandlers_ > 0) {
        return;
    }
    // Back to the event loop, which may wait for long.
    view_.BeforeWaiting(RunView::Wait::Idle);
    if (closed_) {
        return;
    }
    // A signal that came during the handler has ended its upgrade through the link.
    if (closeRequested_ || interruption::Signal() != 0 || IdleForGood()) {
        CloseNow();
    }
}

bool RunSession::IdleForGood() const {
    // A port lost before a box answered leaves only quiet ticks: the log has named it, and
    // nothing follows.
    return !view_.Attended() &&
           (errorShown_ || !upgrader_.LinkOpened() || upgrader_.LinkLostLogged());
}

int RunSession::Run(const std::function<void()>& present) {
    QEventLoop loop;
    loop_ = &loop;
    // From the start: a signal that comes while start-up shows its notice ends the run too.
    interruption::WatchFromEventLoop(&loop, [this] { SignalArrived(); });
    // A signal that came before the start ends the run before the port is opened; one that came
    // during the start, before the front end is shown.
    if (interruption::Signal() == 0) {
        Start();
    }
    if (!closed_ && interruption::Signal() == 0) {
        if (present) {
            present();
        }
        if (!closed_) {
            loop.exec();
        }
    }
    loop_ = nullptr;
    return Finish();
}

void RunSession::Start() {
    RunHandler([this] { upgrader_.Start(); });
}

void RunSession::KeysTyped(std::u32string_view keys) {
    for (const char32_t key : keys) {
        if (closed_) {
            return;
        }
        RunHandler([this, key] { upgrader_.SupervisorKey(key); });
    }
}

bool RunSession::CloseAsked() {
    if (runningHandlers_ > 0) {
        closeRequested_ = true;
        return false;
    }
    closed_ = true;
    greetingTimer_.stop();
    view_.ShowAnimation(false);
    if (loop_ != nullptr) {
        loop_->quit();
    }
    return true;
}

void RunSession::RequestClose() {
    if (runningHandlers_ > 0) {
        closeRequested_ = true;
        greetingTimer_.stop();
        return;
    }
    CloseNow();
}

void RunSession::CloseNow() {
    if (closed_) {
        return;
    }
    // The window closes through its own close, which comes back here as CloseAsked; a front end
    // without a window has nothing to close.
    view_.CloseView();
    if (!closed_) {
        CloseAsked();
    }
}

void RunSession::SignalArrived() {
    // A running upgrade meets the signal in the link; an idle run ends now.
    view_.DismissMessageBox();
    RequestClose();
}

int RunSession::Finish() {
    greetingTimer_.stop();
    const int signal = interruption::Signal();
    const bool interrupted = signal != 0 && (link_->Tripped() || !upgrader_.Ending());
    if (interrupted) {
        Transcribe({}, interruption::InterruptedLine(signal, record_.StageReached(),
                                                     upgrader_.BlocksSent(),
                                                     upgrader_.State().BlockCount));
    }
    const std::string portProblem = upgrader_.LinkOpened() ? "" : link_->Problem();
    const RunOutcome outcome =
        DecideOutcome(upgrader_.Ending(), interrupted ? signal : 0,
                      !record_.FirstErrorBox().empty() || !portProblem.empty());
    int status = ExitStatus(outcome, signal);
    std::string composed;
    std::string error;
    try {
        composed = record_.Compose(upgrader_, interrupted ? signal : 0, portProblem).toStdString();
    } catch (const std::exception& failure) {
        // The upgrade is over whatever happened here: the run ends with its status and says
        // that its record is missing.
        error = failure.what();
    }
    if (recordFile_ != nullptr && (!recordOnlyABox_ || BoxAnswered())) {
        bool written = false;
        if (!composed.empty()) {
            try {
                written = recordFile_->Append(composed, error);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
        }
        if (!written) {
            problems_ << ProgramName << ": the run record " << recordFile_->Shown()
                      << " was not written: " << error << '\n'
                      << std::flush;
            view_.ShowRecordLost(recordFile_->Shown(), error);
            // The transcript still tells the box's outcome; a signal's status stands.
            if (!interrupted) {
                status = RecordLostExitStatus;
            }
        }
    }
    view_.ShowRunEnded(composed, outcome, status);
    return status;
}

std::string RunSession::PortName() const {
    return link_->PortName();
}

const std::string& RunSession::PortProblem() const {
    return link_->OpenProblem();
}

bool RunSession::PortHeldElsewhere() const {
    return !upgrader_.LinkOpened() && link_->HeldElsewhere();
}

bool RunSession::BoxAnswered() const {
    const upgrade::Stage stage = upgrader_.CurrentStage();
    return stage != upgrade::Stage::Starting && stage != upgrade::Stage::Greeting;
}

void RunSession::ShowErrorBox(std::string_view message) {
    errorShown_ = true;
    const std::string text = ErrorBoxText(message);
    Transcribe(ErrorBoxPrefix, text);
    record_.NoteErrorBox(package::EscapeControlBytes(text));
    if (!Ending() && view_.Attended()) {
        view_.ShowMessageBox(RunView::Box::Error, text);
    }
}

void RunSession::Transcribe(std::string_view prefix, std::string_view text) {
    view_.BeforeTranscriptLine();
    TranscribeLine(transcript_, prefix, text);
}

void RunSession::AddLogLine(const std::string& text) {
    Transcribe({}, text);
    // The record quotes the line as the transcript shows it.
    record_.NoteLogLine(package::EscapeControlBytes(text));
    view_.ShowLogLine(text);
}

void RunSession::SetSizeLabel(const std::string& text) {
    view_.ShowSizeLabel(text);
}

void RunSession::SetDownloadProgress(int percent) {
    view_.ShowDownloadProgress(percent);
}

void RunSession::SetFlashProgress(int percent) {
    view_.ShowFlashProgress(percent);
}

void RunSession::SetAnimation(bool on) {
    view_.ShowAnimation(on);
}

void RunSession::ShowNotice(const std::string& text) {
    Transcribe(NoticePrefix, text);
    if (!Ending() && view_.Attended()) {
        view_.ShowMessageBox(RunView::Box::Notice, text);
    }
}

void RunSession::CloseWindow() {
    RequestClose();
}

void RunSession::PumpEvents() {
    QCoreApplication::processEvents();
}

void RunSession::SetInterval(int milliseconds) {
    if (milliseconds <= 0) {
        greetingTimer_.stop();
    } else {
        greetingTimer_.start(milliseconds);
    }
}

int RunSession::Interval() const {
    return greetingTimer_.isActive() ? greetingTimer_.interval() : 0;
}
