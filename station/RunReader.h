#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

#include "session/RunOutcome.h"
#include "station/Protocol.h"

// A station's reading of one port's runs: the events of each box's run, as they come, turned
// into what the port's tile shows and, once the run has ended, into the box's outcome. It knows
// nothing of processes: the port's runner (PortRunner) feeds it the run's output and tells it how
// the run's process ended, and a test can feed it a scripted run.
namespace station {

// Finished boxes, by the outcome a station counts them under (StationOutcomes).
class Tally {
public:
    void Add(RunOutcome outcome);
    int Count(RunOutcome outcome) const;
    int Total() const;
    // "2 upgraded, 0 already current, 1 refused, 0 failed, 0 interrupted"
    QString Text() const;
    // {"upgraded": 2, "alreadyCurrent": 0, ...}
    QJsonObject Json() const;

private:
    std::array<int, std::size(StationOutcomes)> counts_{};
};

// A box that has finished on a port.
struct FinishedBox {
    QString port;
    QJsonObject box;  // what it said it is, as the run record names it
    RunOutcome outcome = RunOutcome::Failed;
    QString detail;  // the refusal's notice, or the last log line of a failure
    double seconds = 0;
    // The box's record, when its run ended without writing one (it died, or was ended for its
    // silence): the station writes it. Empty when the run took care of its own.
    QJsonObject record;
    // The box's record could not be written: where, and why; and the line its run could not
    // write, which the station keeps and tries again.
    std::optional<RecordLostEvent> recordLost;
    QJsonObject lostRecord;
    // The folder of the package its run chose for it, as the record names it; empty when the run
    // chose none (a box no package of the library is made for).
    QString package;
};

// Why a port is not taking boxes.
enum class PortProblem {
    None,
    NotOpened,    // the run could not open it: "cannot open PORT: REASON"
    Lost,         // it was lost before a box answered: the log's line that said so
    WentAway,     // the run ended without a box and without saying why
    CannotStart,  // the run's program did not start
};

// What a port's tile shows.
struct PortView {
    QString port;
    // The adapter's serial number or stable path, where known.
    QString adapter;
    bool present = true;
    // Why the port is not taking boxes (it does not open, it went away), in words; empty while
    // it is.
    PortProblem problemKind = PortProblem::None;
    QString problem;
    QString stage;
    bool boxInProgress = false;
    QJsonObject box;
    QString size;
    int download = 0;
    int flash = 0;
    // The last box's outcome, until the next box answers.
    std::optional<RunOutcome> outcome;
    QString detail;
    double seconds = 0;
    // The folder of the package chosen for the box in progress, or for the last one while none
    // is; empty when none was.
    QString package;
    // The transcript of the box in progress, or of the last one while none is.
    QStringList log;
    Tally tally;
};

// How a run's process ended, as the port's runner saw it.
struct RunExit {
    // The station ended it, having heard nothing from it for longer than the silence limit.
    bool silenced = false;
    // The signal the station passed on to it, or 0.
    int interruptedBy = 0;
    // No more boxes are wanted on the port.
    bool finishing = false;
    // The program did not start: why; empty when it did.
    QString cannotStart = {};
    // Whether the process ended by a signal (on Windows: crashed), and its exit code, or the
    // signal's number.
    bool crashed = false;
    int exitCode = 0;
};

// What a run's end means for its port.
struct RunResult {
    // A box answered: how it finished.
    std::optional<FinishedBox> box;
    // The package cannot be used: the error. Every run would end the same way.
    std::optional<QString> packageRefused;
    // A box may still be connected to the port: the next run waits for it to go. After a box,
    // and when another program had the port.
    bool awaitLastBox = false;
};

class RunReader {
public:
    // How long a run may go without an event before it is ended; every wait of a run is far
    // shorter (the longest, a flash step, 10 s).
    static constexpr qint64 SilenceLimitMs = 45000;

    explicit RunReader(QString port, qint64 silenceLimitMs = SilenceLimitMs);

    // A run starts on the port, at `nowMs` (of any clock that the calls share).
    void Begin(qint64 nowMs);
    // The run's standard output as it comes. True when the tile has something new to show.
    bool Feed(QByteArrayView bytes, qint64 nowMs);
    // Whether the run has gone longer than the silence limit without an event.
    bool Silent(qint64 nowMs) const;
    // The run's process has ended, as `exit` says; its output has been fed whole.
    RunResult End(const RunExit& exit, qint64 nowMs);

    PortView& View() { return view_; }
    const PortView& View() const { return view_; }
    // The package as the runs read it, once one has.
    const QJsonObject& Package() const { return package_; }

private:
    void Take(const Event& event, qint64 nowMs);
    bool Take(const LineEvent& event, qint64 nowMs);
    bool Take(const TickEvent& event, qint64 nowMs);
    bool Take(const WaitingEvent& event, qint64 nowMs);
    bool Take(const StageEvent& event, qint64 nowMs);
    bool Take(const PackageEvent& event, qint64 nowMs);
    bool Take(const BoxEvent& event, qint64 nowMs);
    bool Take(const SizeEvent& event, qint64 nowMs);
    bool Take(const DownloadEvent& event, qint64 nowMs);
    bool Take(const FlashEvent& event, qint64 nowMs);
    bool Take(const PortNotOpenedEvent& event, qint64 nowMs);
    bool Take(const PortLostEvent& event, qint64 nowMs);
    bool Take(const PackageRefusedEvent& event, qint64 nowMs);
    bool Take(const EndEvent& event, qint64 nowMs);
    bool Take(const RecordLostEvent& event, qint64 nowMs);
    // The record of a box whose run ended without its own.
    QJsonObject RecordOfADeadRun(const FinishedBox& box, const RunExit& exit, qint64 nowMs) const;
    void Problem(PortProblem kind, QString text);

    qint64 silenceLimitMs_;
    PortView view_;
    QJsonObject package_;
    QString runPackage_;
    QByteArray pending_;
    bool changed_ = false;
    // Of the run in progress.
    QStringList runLog_;
    qint64 lastEventMs_ = 0;
    qint64 boxStartMs_ = 0;
    std::optional<EndEvent> end_;
    std::optional<PortNotOpenedEvent> notOpened_;
    std::optional<PortLostEvent> lost_;
    std::optional<PackageRefusedEvent> packageRefused_;
    std::optional<RecordLostEvent> recordLost_;
    QDateTime runStart_;
};

}  // namespace station
