/*
 * Turns one port's run output into what its tile shows and, once the process ends, into a finished
 * box or a reason the port is not taking boxes. Feed cuts the bytes into lines and decodes each
 * one, and each decoded event goes to its own Take overload. That overload either updates view_ or
 * keeps one of the run's closing facts: its end, a port that did not open, a lost port, a refused
 * package or a lost record. Begin must come before each run to clear those facts, and End reads
 * them once the whole output has been fed. Tally keeps one counter per entry of StationOutcomes.
 */
#include "station/RunReader.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "session/Interruption.h"

#include "session/Program.h"
#include "session/RunRecord.h"

namespace station {

namespace {

// Kept of a run's output that has no line end yet: a run that floods its output without one
// loses the excess, not the station its memory.
constexpr qsizetype LongestEvent = 1 << 16;
// Lines of a box's log that a tile keeps.
constexpr qsizetype LongestLog = 5000;

// Maps an outcome to its slot by searching StationOutcomes for StationCount(outcome). The loop
// stops one short of the end, so an outcome missing from the list is counted in the last slot and
// never past the array.
std::size_t CountIndex(RunOutcome outcome) {
    const RunOutcome counted = StationCount(outcome);
    std::size_t i = 0;
    while (i + 1 < std::size(StationOutcomes) && StationOutcomes[i] != counted) {
        ++i;
    }
    return i;
}

}  // namespace

void Tally::Add(RunOutcome outcome) {
    ++counts_[CountIndex(outcome)];
}

int Tally::Count(RunOutcome outcome) const {
    return counts_[CountIndex(outcome)];
}

int Tally::Total() const {
    int total = 0;
    for (const int count : counts_) {
        total += count;
    }
    return total;
}

// Lists every counted outcome in StationOutcomes order, zeros included, separated by commas.
QString Tally::Text() const {
    QString text;
    for (const RunOutcome outcome : StationOutcomes) {
        if (!text.isEmpty()) {
            text += ", ";
        }
        text += QString("%1 %2").arg(Count(outcome)).arg(StationWords(outcome));
    }
    return text;
}

QJsonObject Tally::Json() const {
    QJsonObject counts;
    for (const RunOutcome outcome : StationOutcomes) {
        counts[SummaryKey(outcome)] = Count(outcome);
    }
    return counts;
}

RunReader::RunReader(QString port, qint64 silenceLimitMs) : silenceLimitMs_(silenceLimitMs) {
    view_.port = std::move(port);
}

// Only per-run state is cleared here. view_ keeps the last box's outcome, log and tally, and
// package_ stays the package already read. Setting lastEventMs_ makes the silence limit count from
// the run's start.
void RunReader::Begin(qint64 nowMs) {
    pending_.clear();
    runLog_.clear();
    end_.reset();
    notOpened_.reset();
    lost_.reset();
    packageRefused_.reset();
    recordLost_.reset();
    runPackage_.clear();
    runStart_ = QDateTime::currentDateTimeUtc();
    lastEventMs_ = nowMs;
}

// Only complete lines are decoded, and `start` marks how much of pending_ has been used. For
// example, "{\"tick\":1}\n{\"li" yields one event and keeps "{\"li" for the next call.
bool RunReader::Feed(QByteArrayView bytes, qint64 nowMs) {
    changed_ = false;
    pending_ += bytes;
    qsizetype start = 0;
    for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n', start)) {
        // A line that is no event of a kind this station knows still shows the run is alive.
        lastEventMs_ = nowMs;
        if (const std::optional<Event> event =
                Decode(QByteArrayView(pending_).sliced(start, end - start))) {
            Take(*event, nowMs);
        }
        start = end + 1;
    }
    // Drops the used lines and keeps the unfinished tail. A tail longer than LongestEvent is
    // thrown away, so the rest of that line arrives without its start.
    pending_.remove(0, start);
    if (pending_.size() > LongestEvent) {
        pending_.clear();
    }
    return changed_;
}

// Strictly greater: with the 45000 ms default, the run is silent from 45001 ms after its last
// line.
bool RunReader::Silent(qint64 nowMs) const {
    return nowMs - lastEventMs_ > silenceLimitMs_;
}

// std::visit picks the overload for the held kind, and changed_ is set only when that overload
// returns true.
void RunReader::Take(const Event& event, qint64 nowMs) {
    if (std::visit([this, nowMs](const auto& kind) { return Take(kind, nowMs); }, event)) {
        changed_ = true;
    }
}

bool RunReader::Take(const LineEvent& event, qint64) {
    // A lineBytes line is stored through fromUtf8 too. Each call adds one line, so removing one
    // line keeps the log at LongestLog.
    runLog_ << QString::fromUtf8(event.text);
    if (runLog_.size() > LongestLog) {
        runLog_.removeFirst();
    }
    // The tile keeps the last box's log until the next box answers.
    if (view_.boxInProgress) {
        view_.log = runLog_;
    }
    return true;
}

// Returns false, so a tick by itself is not reported as something new, even though it clears the
// problem and may set the stage.
bool RunReader::Take(const TickEvent&, qint64) {
    // Alive, and greeting: whatever kept the port from taking boxes has passed.
    Problem(PortProblem::None, {});
    if (!view_.boxInProgress && view_.stage.isEmpty()) {
        view_.stage = StageName(upgrade::Stage::Greeting);
    }
    return false;
}

bool RunReader::Take(const WaitingEvent& event, qint64) {
    view_.stage = event.lastBoxThere ? QString("waiting for the last box to go")
                                     : QString(StageName(upgrade::Stage::Greeting));
    return true;
}

// The stage is shown for any stage, but only MachineCheck and Greeting have further effects.
bool RunReader::Take(const StageEvent& event, qint64 nowMs) {
    view_.stage = StageName(event.stage);
    if (event.stage == upgrade::Stage::MachineCheck) {
        // A box answered: the last box's outcome leaves the tile, and this one is timed.
        view_.boxInProgress = true;
        // The log takes the run's lines so far, which include the lines from before this box
        // answered.
        view_.log = runLog_;
        view_.outcome.reset();
        view_.detail.clear();
        view_.box = {};
        view_.size.clear();
        view_.download = 0;
        view_.flash = 0;
        view_.seconds = 0;
        boxStartMs_ = nowMs;
    } else if (event.stage == upgrade::Stage::Greeting) {
        Problem(PortProblem::None, {});
    }
    return true;
}

bool RunReader::Take(const PackageEvent& event, qint64) {
    package_ = event.package;
    // package_ outlasts the run, while runPackage_ is the folder of this run only and is cleared
    // by Begin.
    runPackage_ = event.package.value("folder").toString();
    view_.package = runPackage_;
    return true;
}

bool RunReader::Take(const BoxEvent& event, qint64) {
    view_.box = event.box;
    return true;
}

bool RunReader::Take(const SizeEvent& event, qint64) {
    view_.size = event.text;
    return true;
}

bool RunReader::Take(const DownloadEvent& event, qint64) {
    view_.download = event.percent;
    return true;
}

bool RunReader::Take(const FlashEvent& event, qint64) {
    view_.flash = event.percent;
    return true;
}

bool RunReader::Take(const PortNotOpenedEvent& event, qint64) {
    notOpened_ = event;
    return true;
}

bool RunReader::Take(const PortLostEvent& event, qint64) {
    lost_ = event;
    return true;
}

bool RunReader::Take(const PackageRefusedEvent& event, qint64) {
    packageRefused_ = event;
    return true;
}

// Taking the time here keeps the box's seconds from including how long the process takes to exit.
bool RunReader::Take(const EndEvent& event, qint64 nowMs) {
    end_ = event;
    // The box's time ends with its outcome, not with the run's process.
    if (view_.boxInProgress) {
        view_.seconds = static_cast<double>(nowMs - boxStartMs_) / 1000.0;
    }
    return true;
}

bool RunReader::Take(const RecordLostEvent& event, qint64) {
    recordLost_ = event;
    return true;
}

void RunReader::Problem(PortProblem kind, QString text) {
    view_.problemKind = kind;
    view_.problem = std::move(text);
}

// Builds the record that the run did not write itself, from what the reader already holds.
QJsonObject RunReader::RecordOfADeadRun(const FinishedBox& box, const RunExit& exit,
                                        qint64 nowMs) const {
    QJsonObject record;
    record["start"] = runStart_.toString(Qt::ISODateWithMs);
    record["end"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    record["port"] = view_.port;
    if (!package_.isEmpty()) {
        record["package"] = package_;
    }
    if (!box.box.isEmpty()) {
        record["box"] = box.box;
    }
    record["outcome"] = RecordWord(box.outcome);
    // An interrupted record names the signal and the stage it stopped in. Any other outcome keeps
    // the log's last line instead, which is empty when the run logged nothing.
    if (box.outcome == RunOutcome::Interrupted) {
        record["signal"] = QString::fromStdString(interruption::SignalName(exit.interruptedBy));
        record["stage"] = view_.stage;
    } else {
        record["lastLogLine"] = runLog_.isEmpty() ? QString() : runLog_.constLast();
    }
    // How the run ended, since it could not say so itself.
    QJsonObject ended;
    if (exit.silenced) {
        ended["how"] = "silent";
        // Rounded to tenths of a second: a silence of 45060 ms gives 450.6, which rounds to 451,
        // so 45.1.
        ended["seconds"] = std::round(static_cast<double>(nowMs - lastEventMs_) / 100.0) / 10.0;
    } else if (exit.crashed) {
#ifdef _WIN32
        ended["how"] = "crashed";
        ended["code"] = exit.exitCode;
#else
        ended["how"] = "killed";
        // sigabbrev_np gives the name without "SIG" (9 gives "KILL") and null for a number it does
        // not know, so the fallback writes the number itself.
        const char* abbreviation = ::sigabbrev_np(exit.exitCode);
        ended["signal"] = abbreviation != nullptr ? QString("SIG") + abbreviation
                                                  : QString("signal %1").arg(exit.exitCode);
#endif
    } else {
        ended["how"] = "exited";
        ended["status"] = exit.exitCode;
    }
    record["runEnded"] = ended;
    return record;
}

RunResult RunReader::End(const RunExit& exit, qint64 nowMs) {
    RunResult result;
    if (view_.boxInProgress) {
        FinishedBox finished;
        finished.port = view_.port;
        finished.box = view_.box;
        // Without an end event, the box is timed up to the moment End is called.
        finished.seconds = end_ ? view_.seconds : static_cast<double>(nowMs - boxStartMs_) / 1000.0;
        if (end_) {
            finished.outcome = StationCount(end_->outcome);
        } else {
            finished.outcome =
                exit.interruptedBy != 0 ? RunOutcome::Interrupted : RunOutcome::Failed;
        }
        finished.recordLost = recordLost_;
        if (recordLost_ && end_) {
            finished.lostRecord = end_->record;
        }
        switch (finished.outcome) {
            // Reached only with end_ set: without an end event the outcome is always Interrupted
            // or Failed.
            case RunOutcome::AlreadyCurrent:
            case RunOutcome::Refused:
                finished.detail = end_->record.value("notice").toString();
                break;
            case RunOutcome::Failed:
                finished.detail = end_ ? end_->record.value("lastLogLine").toString()
                                  : exit.silenced
                                      ? QString("the run stopped reporting and was ended")
                                      : QString("the run ended without its outcome");
                if (!end_) {
                    // Added to the tile's copy of the log, so runLog_ and the record's last line
                    // keep only the run's own lines.
                    view_.log << "[station] " + finished.detail;
                }
                break;
            default:
                break;
        }
        // A run that sent its end has written its own record, so the station writes one only when
        // that event is missing.
        if (!end_) {
            finished.record = RecordOfADeadRun(finished, exit, nowMs);
        }
        finished.package = runPackage_;
        view_.package = runPackage_;
        view_.boxInProgress = false;
        view_.outcome = finished.outcome;
        view_.detail = finished.detail;
        view_.seconds = finished.seconds;
        view_.stage = StageName(upgrade::Stage::Ended);
        view_.tally.Add(finished.outcome);
        result.box = std::move(finished);
        // The box just seen may still be connected.
        result.awaitLastBox = true;
        return result;
    }
    // This point is reached only when no box answered during the run.
    if (packageRefused_) {
        result.packageRefused = packageRefused_->error;
    }
    view_.stage.clear();
    // A finishing port, a passed-on signal or a refused package sets no port problem, and the tile
    // keeps its current problem.
    if (exit.finishing || exit.interruptedBy != 0 || result.packageRefused) {
        return result;
    }
    // No box answered: the port did not open, or went away. Whatever box was on it has gone
    // with the line, unless another program had the port: it may have just upgraded a box that
    // is still connected.
    result.awaitLastBox = notOpened_ && notOpened_->inUse;
    // When several causes are present, they are chosen in this order: the program not starting,
    // then the port not opening, then the port being lost.
    if (!exit.cannotStart.isEmpty()) {
        Problem(PortProblem::CannotStart, exit.cannotStart);
    } else if (notOpened_) {
        Problem(PortProblem::NotOpened,
                QString("cannot open %1: %2").arg(notOpened_->port, notOpened_->reason));
    } else if (lost_) {
        Problem(PortProblem::Lost, lost_->line);
    } else {
        Problem(PortProblem::WentAway, "the port went away");
    }
    return result;
}

}  // namespace station
