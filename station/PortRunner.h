#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

#include "station/RunReader.h"

// One port of a station: box after box, each box upgraded by a run of its own (the program with
// --no-window --events, a child process), whose events this follows.
//
// Why child processes: a box's run holds its thread for up to 10 s at a time in its bounded
// waits, and a run can meet what no test foresaw (a crash, a flood of bytes, a pulled adapter).
// In a process of its own, none of that reaches the other ports: each one keeps its line's
// speed, and the station stays responsive. A child that stops reporting for longer than any of
// its waits allows is ended and its box counted as failed.
namespace station {

class PortRunner final : public QObject {
    Q_OBJECT

public:
    // `program` is this program; `folder` the package folder; `record` the record file, or
    // empty.
    PortRunner(QString port, QString program, QString folder, QString record,
               QObject* parent = nullptr);
    // The same, with a silence limit other than RunReader::SilenceLimitMs.
    PortRunner(QString port, QString program, QString folder, QString record, qint64 silenceLimitMs,
               QObject* parent = nullptr);
    ~PortRunner() override;

    // Starts the first run.
    void Start();
    // The images the station read at its start, handed to each run.
    void ExpectImages(std::vector<digest::ExpectedImage> images) { images_ = std::move(images); }
    // Whether the station serves a library, whose runs choose a package for each box.
    bool InLibrary() const { return !images_.empty() && !images_.front().package.empty(); }
    // No more boxes: runs still waiting for a box end now; a box in progress ends as it will.
    void Finish();
    // Passes a signal on to the run in progress (which ends through its interrupted path); no
    // more runs start.
    void Interrupt(int signal);
    // Whether a run is going, or will be started.
    bool Active() const;
    void SetPresent(bool present);
    void SetAdapter(const QString& adapter);
    // The name the runs' records give the station; empty: the host's.
    void SetStationName(const QString& name) { stationName_ = name; }
    // The id the run in progress (or the last one) records its box under: the station chooses
    // it, so that it knows the run's record even when the run could not finish it.
    const QString& RunId() const { return runId_; }

    const PortView& View() const { return reader_.View(); }
    // The package as the runs read it, once one has.
    const QJsonObject& Package() const { return reader_.Package(); }
    // How soon a port that did not open, or went away, is tried again.
    static constexpr int RetryMs = 1000;

signals:
    void Changed();
    void BoxFinished(const station::FinishedBox& box);
    // The package cannot be used: every run would end the same way.
    void PackageRefused(const QString& error);
    // A run could not be started (this program gone, the folder out of reach): every run would
    // fail the same way, and none is tried again.
    void RunsCannotStart(const QString& why);
    // No run goes and none will start.
    void Idle();

private:
    void StartRun();
    void ReadEvents();
    // `crashed`: ended by a signal (on Windows, a crash); `exitCode` its exit code, or the
    // signal's number.
    void RunEnded(bool crashed, int exitCode);
    void CheckSilence();
    void Signal(int signal);

    QString program_;
    QString folder_;
    QString record_;
    std::vector<digest::ExpectedImage> images_;
    QString stationName_;
    QString runId_;
    RunReader reader_;
    QProcess* run_ = nullptr;
    // The reader's clock.
    QElapsedTimer clock_;
    QTimer retry_;
    QTimer watchdog_;
    QString cannotStart_;
    bool afterBox_ = false;
    bool finishing_ = false;
    bool silenced_ = false;
    int interruptedBy_ = 0;
};

}  // namespace station
