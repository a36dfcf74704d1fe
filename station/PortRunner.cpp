#include "station/PortRunner.h"

#include <QJsonDocument>
#include <QUuid>
#include <csignal>
#include <cstring>
#include <utility>

#include "session/Program.h"
#include "station/EventStream.h"

namespace station {

namespace {

// The refusal of a box that already runs the package's software: nothing to do, not a fault.
const QString AlreadyCurrentNotice = "This STB software version is final !!";
// Kept of a run's output that has no line end yet: a run that floods its output without one
// loses the excess, not the station its memory.
constexpr qsizetype LongestEvent = 1 << 16;
// Lines of a box's log that a tile keeps.
constexpr qsizetype LongestLog = 5000;

}  // namespace

const char* OutcomeWords(BoxOutcome outcome) {
    switch (outcome) {
        case BoxOutcome::Upgraded:
            return "upgraded";
        case BoxOutcome::Current:
            return "already current";
        case BoxOutcome::Refused:
            return "refused";
        case BoxOutcome::Failed:
            return "failed";
        case BoxOutcome::Interrupted:
            break;
    }
    return "interrupted";
}

void Tally::Add(BoxOutcome outcome) {
    switch (outcome) {
        case BoxOutcome::Upgraded:
            ++upgraded;
            break;
        case BoxOutcome::Current:
            ++current;
            break;
        case BoxOutcome::Refused:
            ++refused;
            break;
        case BoxOutcome::Failed:
            ++failed;
            break;
        case BoxOutcome::Interrupted:
            ++interrupted;
            break;
    }
}

QString Tally::Text() const {
    return QString("%1 upgraded, %2 already current, %3 refused, %4 failed, %5 interrupted")
        .arg(upgraded)
        .arg(current)
        .arg(refused)
        .arg(failed)
        .arg(interrupted);
}

QJsonObject Tally::Json() const {
    return {{"upgraded", upgraded},
            {"alreadyCurrent", current},
            {"refused", refused},
            {"failed", failed},
            {"interrupted", interrupted}};
}

PortRunner::PortRunner(QString port, QString program, QString folder, QString record,
                       QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      folder_(std::move(folder)),
      record_(std::move(record)) {
    view_.port = std::move(port);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &PortRunner::StartRun);
    connect(&watchdog_, &QTimer::timeout, this, &PortRunner::CheckSilence);
    watchdog_.start(1000);
}

PortRunner::~PortRunner() {
    if (run_ != nullptr) {
        run_->disconnect(this);
        run_->kill();
        run_->waitForFinished(3000);
    }
}

void PortRunner::Start() {
    StartRun();
}

bool PortRunner::Active() const {
    return run_ != nullptr || retry_.isActive();
}

void PortRunner::SetPresent(bool present) {
    if (view_.present != present) {
        view_.present = present;
        emit Changed();
    }
}

void PortRunner::SetAdapter(const QString& adapter) {
    if (view_.adapter != adapter) {
        view_.adapter = adapter;
        emit Changed();
    }
}

void PortRunner::StartRun() {
    if (finishing_ || interruptedBy_ != 0) {
        emit Idle();
        return;
    }
    QStringList args{"--no-window", "--port", view_.port, "--events"};
    if (afterBox_) {
        args << "--after-box";
    }
    if (!record_.isEmpty()) {
        args << "--record" << record_;
    }
    runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    args << "--run" << runId_;
    if (!stationName_.isEmpty()) {
        args << "--station-name" << stationName_;
    }
    args << "--" << folder_;
    run_ = new QProcess(this);
    run_->setWorkingDirectory(folder_);
    connect(run_, &QProcess::readyReadStandardOutput, this, &PortRunner::ReadEvents);
    connect(run_, &QProcess::readyReadStandardError, this, [this] { ReadProblems(false); });
    connect(run_, &QProcess::finished, this, &PortRunner::RunEnded);
    connect(run_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            lastProblem_ = "cannot start " + program_ + ": " + run_->errorString();
            finishing_ = true;
            RunEnded();
            emit RunsCannotStart(lastProblem_);
        }
    });
    end_.reset();
    runLog_.clear();
    silenced_ = false;
    lastProblem_.clear();
    pending_.clear();
    problemBytes_.clear();
    lastEvent_.start();
    run_->start(program_, args);
}

void PortRunner::ReadEvents() {
    pending_ += run_->readAllStandardOutput();
    qsizetype start = 0;
    for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n', start)) {
        const QJsonDocument event = QJsonDocument::fromJson(pending_.mid(start, end - start));
        if (event.isObject()) {
            Take(event.object());
        }
        start = end + 1;
    }
    pending_.remove(0, start);
    if (pending_.size() > LongestEvent) {
        pending_.clear();
    }
}

void PortRunner::Take(const QJsonObject& event) {
    lastEvent_.start();
    if (event.contains("line") || event.contains("lineBytes")) {
        const QString line = event.contains("line")
                                 ? event.value("line").toString()
                                 : QString::fromUtf8(QByteArray::fromBase64(
                                       event.value("lineBytes").toString().toLatin1()));
        runLog_ << line;
        if (runLog_.size() > LongestLog) {
            runLog_.removeFirst();
        }
        // The tile keeps the last box's log until the next box answers.
        if (view_.boxInProgress) {
            view_.log = runLog_;
        }
    } else if (event.contains("stage")) {
        view_.stage = event.value("stage").toString();
        if (view_.stage == "machine check") {
            // A box answered: the last box's outcome leaves the tile, and this one is timed.
            view_.boxInProgress = true;
            view_.log = runLog_;
            view_.outcome.reset();
            view_.detail.clear();
            view_.box = {};
            view_.size.clear();
            view_.download = 0;
            view_.flash = 0;
            view_.seconds = 0;
            boxClock_.start();
        } else if (view_.stage == "greeting") {
            view_.problem.clear();
        }
    } else if (event.contains("tick")) {
        view_.problem.clear();
        if (!view_.boxInProgress && view_.stage.isEmpty()) {
            view_.stage = "greeting";
        }
        return;  // alive, nothing new to show
    } else if (event.contains("waiting")) {
        view_.stage =
            event.value("waiting").toBool() ? "waiting for the last box to go" : "greeting";
    } else if (event.contains("package")) {
        package_ = event.value("package").toObject();
    } else if (event.contains("box")) {
        view_.box = event.value("box").toObject();
    } else if (event.contains("size")) {
        view_.size = event.value("size").toString();
    } else if (event.contains("download")) {
        view_.download = event.value("download").toInt();
    } else if (event.contains("flash")) {
        view_.flash = event.value("flash").toInt();
    } else if (event.contains("end")) {
        end_ = event.value("end").toObject();
        // The box's time ends with its outcome, not with the run's process.
        if (view_.boxInProgress) {
            view_.seconds = boxClock_.elapsed() / 1000.0;
        }
    }
    emit Changed();
}

void PortRunner::ReadProblems(bool atEnd) {
    static const QString CannotOpen = QString("%1: cannot open ").arg(ProgramName);
    problemBytes_ += run_->readAllStandardError();
    qsizetype end = problemBytes_.lastIndexOf('\n');
    if (atEnd) {
        end = problemBytes_.size();
    }
    if (end < 0) {
        return;
    }
    for (const QByteArray& line : problemBytes_.left(end).split('\n')) {
        // Why the port did not open: the tile names the port already. Other lines (a slow
        // adapter's hint) are not the port's problem.
        const QString text = QString::fromLocal8Bit(line.trimmed());
        if (text.startsWith(CannotOpen)) {
            lastProblem_ = text.mid(static_cast<qsizetype>(std::strlen(ProgramName)) + 2);
        }
    }
    problemBytes_.remove(0, end + (end < problemBytes_.size() ? 1 : 0));
}

void PortRunner::RunEnded() {
    if (run_ == nullptr) {
        return;
    }
    // What the run said last on standard error may not have been read yet; a run that did not
    // start said nothing.
    if (run_->isOpen()) {
        ReadEvents();
        ReadProblems(true);
    }
    run_->disconnect(this);
    run_->deleteLater();
    run_ = nullptr;

    const QJsonObject record = end_ ? end_->value("record").toObject() : QJsonObject();
    const QString outcome = end_ ? end_->value("outcome").toString() : QString();
    if (view_.boxInProgress) {
        FinishedBox finished;
        finished.port = view_.port;
        finished.box = view_.box;
        finished.seconds = end_ ? view_.seconds : boxClock_.elapsed() / 1000.0;
        if (outcome == "upgraded") {
            finished.outcome = BoxOutcome::Upgraded;
        } else if (outcome == "refused") {
            finished.detail = record.value("notice").toString();
            finished.outcome =
                finished.detail == AlreadyCurrentNotice ? BoxOutcome::Current : BoxOutcome::Refused;
        } else if (outcome == "interrupted" || (!end_ && interruptedBy_ != 0)) {
            finished.outcome = BoxOutcome::Interrupted;
        } else {
            finished.outcome = BoxOutcome::Failed;
            finished.detail = end_        ? record.value("lastLogLine").toString()
                              : silenced_ ? QString("the run stopped reporting and was ended")
                                          : QString("the run ended without its outcome");
            if (!end_) {
                view_.log << "[station] " + finished.detail;
            }
        }
        view_.boxInProgress = false;
        view_.outcome = finished.outcome;
        view_.detail = finished.detail;
        view_.seconds = finished.seconds;
        view_.stage = "ended";
        view_.tally.Add(finished.outcome);
        // The box just seen may still be connected: the next run waits for it to go.
        afterBox_ = true;
        emit Changed();
        emit BoxFinished(finished);
    } else {
        if (outcome == "start-up error" && !runLog_.isEmpty() &&
            runLog_.constLast().startsWith("error: ")) {
            emit PackageRefused(runLog_.constLast().mid(7));
            finishing_ = true;
        }
        // No box answered: the port did not open, or went away. Whatever box was on it has
        // gone with the line, so the next box needs no wait for it.
        afterBox_ = false;
        view_.stage.clear();
        if (!finishing_ && interruptedBy_ == 0) {
            // The reason the port did not open, or the log's line that names the port's loss.
            if (!lastProblem_.isEmpty()) {
                view_.problem = lastProblem_;
            } else if (!runLog_.isEmpty() && runLog_.constLast().startsWith("Lost ")) {
                view_.problem = runLog_.constLast();
            } else {
                view_.problem = "the port went away";
            }
        }
        emit Changed();
    }
    if (finishing_ || interruptedBy_ != 0) {
        emit Idle();
        return;
    }
    retry_.start(view_.problem.isEmpty() ? 0 : RetryMs);
}

void PortRunner::CheckSilence() {
    if (run_ != nullptr && run_->state() == QProcess::Running &&
        lastEvent_.elapsed() > SilenceLimitMs) {
        silenced_ = true;
        run_->kill();
    }
}

void PortRunner::Signal(int signal) {
    if (run_ == nullptr) {
        return;
    }
    // Through the run's standard input on every system: Windows has no signal for another
    // process, and killing a run would leave its box without its last line and its record.
    run_->write(QByteArray::fromStdString(StationWord(signal)));
}

void PortRunner::Finish() {
    finishing_ = true;
    if (retry_.isActive()) {
        retry_.stop();
        emit Idle();
    } else if (run_ != nullptr && !view_.boxInProgress) {
        Signal(SIGTERM);
    }
}

void PortRunner::Interrupt(int signal) {
    interruptedBy_ = signal;
    if (retry_.isActive()) {
        retry_.stop();
        emit Idle();
    } else {
        Signal(signal);
    }
}

}  // namespace station
