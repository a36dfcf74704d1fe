#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

// One port of a station: box after box, each box upgraded by a run of its own (the program with
// --no-window --events, a child process), whose events this follows.
//
// Why child processes: a box's run holds its thread for up to 10 s at a time in its bounded
// waits, and a run can meet what no test foresaw (a crash, a flood of bytes, a pulled adapter).
// In a process of its own, none of that reaches the other ports: each one keeps its line's
// speed, and the station stays responsive. A child that stops reporting for longer than any of
// its waits allows is ended and its box counted as failed.
namespace station {

enum class BoxOutcome { Upgraded, Current, Refused, Failed, Interrupted };

// "upgraded", "already current", "refused", "failed", "interrupted".
const char* OutcomeWords(BoxOutcome outcome);

// Finished boxes, by outcome.
struct Tally {
    int upgraded = 0;
    int current = 0;
    int refused = 0;
    int failed = 0;
    int interrupted = 0;

    void Add(BoxOutcome outcome);
    int Total() const { return upgraded + current + refused + failed + interrupted; }
    // "2 upgraded, 0 already current, 1 refused, 0 failed, 0 interrupted"
    QString Text() const;
    QJsonObject Json() const;
};

// A box that has finished on a port.
struct FinishedBox {
    QString port;
    QJsonObject box;  // what it said it is, as the run record names it
    BoxOutcome outcome = BoxOutcome::Failed;
    QString detail;  // the refusal's notice, or the last log line of a failure
    double seconds = 0;
};

// What a port's tile shows.
struct PortView {
    QString port;
    // The adapter's serial number or stable path, where known.
    QString adapter;
    bool present = true;
    // Why the port is not taking boxes (it does not open, it went away), from the run's standard
    // error; empty while it is.
    QString problem;
    QString stage;
    bool boxInProgress = false;
    QJsonObject box;
    QString size;
    int download = 0;
    int flash = 0;
    // The last box's outcome, until the next box answers.
    std::optional<BoxOutcome> outcome;
    QString detail;
    double seconds = 0;
    // The transcript of the box in progress, or of the last one while none is.
    QStringList log;
    Tally tally;
};

class PortRunner final : public QObject {
    Q_OBJECT

public:
    // `program` is this program; `folder` the package folder; `record` the record file, or
    // empty.
    PortRunner(QString port, QString program, QString folder, QString record,
               QObject* parent = nullptr);
    ~PortRunner() override;

    // Starts the first run.
    void Start();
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

    const PortView& View() const { return view_; }
    // The package as the runs read it, once one has.
    const QJsonObject& Package() const { return package_; }
    // How long a run may go without an event before it is ended; every wait of a run is far
    // shorter (the longest, a flash step, 10 s).
    static constexpr int SilenceLimitMs = 45000;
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
    // The run's standard error, line by line: why its port did not open. `atEnd`: the run has
    // ended, and a last line without its line end counts too.
    void ReadProblems(bool atEnd);
    void Take(const QJsonObject& event);
    void RunEnded();
    void CheckSilence();
    void Signal(int signal);

    QString program_;
    QString folder_;
    QString record_;
    QString stationName_;
    QString runId_;
    PortView view_;
    QJsonObject package_;
    QProcess* run_ = nullptr;
    QByteArray pending_;
    // The transcript of the run in progress.
    QStringList runLog_;
    QElapsedTimer lastEvent_;
    QElapsedTimer boxClock_;
    QTimer retry_;
    QTimer watchdog_;
    std::optional<QJsonObject> end_;
    QString lastProblem_;
    QByteArray problemBytes_;
    bool afterBox_ = false;
    bool finishing_ = false;
    bool silenced_ = false;
    int interruptedBy_ = 0;
};

}  // namespace station
