#include "station/PortRunner.h"

#include <QSysInfo>
#include <QUuid>
#include <csignal>
#include <utility>

#include "station/Protocol.h"

namespace station {

PortRunner::PortRunner(QString port, QString program, QString folder, QString record,
                       QObject* parent)
    : PortRunner(std::move(port), std::move(program), std::move(folder), std::move(record),
                 RunReader::SilenceLimitMs, parent) {}

PortRunner::PortRunner(QString port, QString program, QString folder, QString record,
                       qint64 silenceLimitMs, QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      folder_(std::move(folder)),
      record_(std::move(record)),
      reader_(std::move(port), silenceLimitMs) {
    clock_.start();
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
    if (reader_.View().present != present) {
        reader_.View().present = present;
        emit Changed();
    }
}

void PortRunner::SetAdapter(const QString& adapter) {
    if (reader_.View().adapter != adapter) {
        reader_.View().adapter = adapter;
        emit Changed();
    }
}

void PortRunner::StartRun() {
    if (finishing_ || interruptedBy_ != 0) {
        emit Idle();
        return;
    }
    run_ = new QProcess(this);
    run_->setWorkingDirectory(folder_);
    // The run's standard error is for people (a slow adapter's hint, why the port did not open):
    // what the station acts on comes among its events.
    run_->setStandardErrorFile(QProcess::nullDevice());
    connect(run_, &QProcess::readyReadStandardOutput, this, &PortRunner::ReadEvents);
    connect(run_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        RunEnded(status == QProcess::CrashExit, code);
    });
    connect(run_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            cannotStart_ = "cannot start " + program_ + ": " + run_->errorString();
            finishing_ = true;
            RunEnded(false, 0);
            emit RunsCannotStart(cannotStart_);
        }
    });
    silenced_ = false;
    cannotStart_.clear();
    reader_.Begin(clock_.elapsed());
    runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run_->start(program_, RunArguments({reader_.View().port, folder_, record_, afterBox_, runId_,
                                        stationName_, images_}));
}

void PortRunner::ReadEvents() {
    if (reader_.Feed(run_->readAllStandardOutput(), clock_.elapsed())) {
        emit Changed();
    }
}

void PortRunner::RunEnded(bool crashed, int exitCode) {
    if (run_ == nullptr) {
        return;
    }
    // A run that did not start said nothing.
    if (run_->isOpen()) {
        ReadEvents();
    }
    run_->disconnect(this);
    run_->deleteLater();
    run_ = nullptr;

    RunResult result =
        reader_.End(RunExit{silenced_, interruptedBy_, finishing_, cannotStart_, crashed, exitCode},
                    clock_.elapsed());
    // The record the station writes for a run that could not: under the run's own id, so that a
    // run that had written its line after all is delivered once.
    if (result.box && !result.box->record.isEmpty()) {
        result.box->record["run"] = runId_;
        result.box->record["stationName"] =
            stationName_.isEmpty() ? QSysInfo::machineHostName() : stationName_;
    }
    afterBox_ = result.awaitLastBox;
    if (result.box) {
        emit Changed();
        emit BoxFinished(*result.box);
    } else {
        if (result.packageRefused) {
            emit PackageRefused(*result.packageRefused);
            finishing_ = true;
        }
        emit Changed();
    }
    if (finishing_ || interruptedBy_ != 0) {
        emit Idle();
        return;
    }
    retry_.start(View().problem.isEmpty() ? 0 : RetryMs);
}

void PortRunner::CheckSilence() {
    if (run_ == nullptr || run_->state() != QProcess::Running) {
        return;
    }
    // The run is judged by its own silence: what it said while the station was not listening
    // (its event loop held up) is read first.
    run_->waitForReadyRead(0);
    if (run_ != nullptr && run_->state() == QProcess::Running && reader_.Silent(clock_.elapsed())) {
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
    } else if (run_ != nullptr && !View().boxInProgress) {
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
