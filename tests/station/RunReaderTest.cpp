// The station's reading of one box's run, from a scripted run: the events a run writes, fed in
// pieces as a pipe hands them over, and how its process ended. What the station decides comes
// from the kinds of the events, never from the wording of a line or a notice.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonObject>
#include <csignal>
#include <string>
#include <vector>

#include "station/Protocol.h"
#include "station/RunReader.h"

namespace {

using namespace station;
using upgrade::Stage;

const QString Port = "/dev/ttyUSB3";
const QJsonObject Box{{"model", "NLX-1000"}, {"hardware", "01.02"}, {"software", "01.05"}};
const QJsonObject Package{{"model", "NLX-1000"}, {"software", "01.06"}, {"blocks", 1500}};
const char* const FinalNotice = "This STB software version is final !!";

// Each step of a script comes 100 ms after the one before.
constexpr qint64 StepMs = 100;
// The process ends long after the last step.
constexpr qint64 ProcessEndMs = 20000;

QByteArray Script(const std::vector<Event>& events) {
    QByteArray bytes;
    for (const Event& event : events) {
        bytes += Encode(event);
    }
    return bytes;
}

// A box that answers and gets as far as the transfer, then `tail`.
std::vector<Event> ABox(std::vector<Event> tail) {
    std::vector<Event> events{
        PackageEvent{Package},
        StageEvent{Stage::Greeting},
        TickEvent{1},
        LineEvent{"1. Check Machine"},
        StageEvent{Stage::MachineCheck},
        BoxEvent{Box},
        StageEvent{Stage::Transfer},
        DownloadEvent{40},
    };
    events.insert(events.end(), tail.begin(), tail.end());
    return events;
}

QJsonObject Refusal(const char* notice, bool alreadyCurrent) {
    QJsonObject record{{"outcome", "refused"}, {"notice", notice}};
    if (alreadyCurrent) {
        record["alreadyCurrent"] = true;
    }
    return record;
}

struct Row {
    const char* name = "";
    std::vector<QByteArray> script = {};  // each element one step
    RunExit exit = {};
    // Whether the station's watchdog found the run silent after its last step.
    bool silent = false;
    // A box finished: its outcome, detail and seconds.
    std::optional<RunOutcome> outcome = {};
    QString detail = {};
    double seconds = 0;
    // A box whose run ended without its own record: how the station's record of it says the run
    // ended.
    QJsonObject runEnded = {};
    // The box's record could not be written.
    std::optional<RecordLostEvent> recordLost = {};
    // No box: why the port takes none, and a package the station must stop for.
    PortProblem problemKind = PortProblem::None;
    QString problem = {};
    std::optional<QString> packageRefused = {};
    // The next run first waits for a box that may still be connected (always after a box).
    bool awaitLastBox = false;
};

std::vector<QByteArray> Steps(const std::vector<Event>& events) {
    std::vector<QByteArray> steps;
    for (const Event& event : events) {
        steps.push_back(Encode(event));
    }
    return steps;
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class ReadingARun : public testing::TestWithParam<Row> {};

TEST_P(ReadingARun, TellsTheBoxsOutcomeOrWhyThePortTakesNone) {
    const Row& row = GetParam();
    constexpr qint64 SilenceLimitMs = 500;
    RunReader reader(Port, SilenceLimitMs);
    reader.Begin(0);
    qint64 now = 0;
    for (const QByteArray& step : row.script) {
        now += StepMs;
        // A pipe hands over what it has: a step comes in pieces, cut anywhere.
        for (qsizetype at = 0; at < step.size(); at += 5) {
            reader.Feed(step.mid(at, 5), now);
        }
    }
    EXPECT_FALSE(reader.Silent(now + SilenceLimitMs)) << "at the limit the run is not yet silent";
    EXPECT_TRUE(reader.Silent(now + SilenceLimitMs + 1));
    RunExit exit = row.exit;
    exit.silenced = row.silent;
    const RunResult result = reader.End(exit, ProcessEndMs);

    EXPECT_EQ(result.packageRefused, row.packageRefused);
    if (row.outcome) {
        ASSERT_TRUE(result.box) << "a box answered";
        EXPECT_EQ(result.box->outcome, *row.outcome);
        EXPECT_EQ(result.box->detail, row.detail);
        EXPECT_DOUBLE_EQ(result.box->seconds, row.seconds);
        EXPECT_EQ(result.box->port, Port);
        EXPECT_EQ(result.box->box, Box);
        EXPECT_EQ(result.box->recordLost, row.recordLost);
        EXPECT_TRUE(result.awaitLastBox) << "the box just seen may still be connected";
        const QJsonObject& record = result.box->record;
        if (row.runEnded.isEmpty()) {
            EXPECT_TRUE(record.isEmpty()) << "the run wrote its own record";
        } else {
            EXPECT_EQ(record["runEnded"].toObject(), row.runEnded);
            EXPECT_EQ(record["outcome"].toString(), RecordWord(*row.outcome));
            EXPECT_EQ(record["box"].toObject(), Box) << "what the box said it is";
            EXPECT_EQ(record["port"].toString(), Port);
            EXPECT_EQ(record["package"].toObject(), Package);
            for (const char* time : {"start", "end"}) {
                EXPECT_TRUE(
                    QDateTime::fromString(record[time].toString(), Qt::ISODateWithMs).isValid())
                    << time;
            }
            if (*row.outcome == RunOutcome::Failed) {
                EXPECT_EQ(record["lastLogLine"].toString(), "1. Check Machine");
            }
        }
        EXPECT_EQ(reader.View().tally.Count(*row.outcome), 1);
        EXPECT_EQ(reader.View().tally.Total(), 1);
        EXPECT_EQ(reader.View().outcome, row.outcome);
        EXPECT_FALSE(reader.View().boxInProgress);
        EXPECT_EQ(reader.View().problemKind, PortProblem::None);
    } else {
        EXPECT_FALSE(result.box) << "no box answered";
        EXPECT_EQ(reader.View().tally.Total(), 0);
        EXPECT_EQ(reader.View().problemKind, row.problemKind);
        EXPECT_EQ(reader.View().problem, row.problem);
        EXPECT_EQ(result.awaitLastBox, row.awaitLastBox);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReadingARun,
    testing::Values(
        Row{.name = "Upgraded",
            .script = Steps(ABox({LineEvent{"Software Upgrade OK !!!"},
                                  EndEvent{RunOutcome::Upgraded, 0,
                                           QJsonObject{{"outcome", "upgraded"}}}})),
            .outcome = RunOutcome::Upgraded,
            // From the machine check (step 5) to the end (step 10), not to the process's end.
            .seconds = 0.5},
        Row{.name = "AlreadyCurrent",
            .script = Steps(ABox({EndEvent{RunOutcome::AlreadyCurrent, 1,
                                           Refusal(FinalNotice, true)}})),
            .outcome = RunOutcome::AlreadyCurrent,
            .detail = FinalNotice,
            .seconds = 0.4},
        // However the notice is worded, the end's outcome decides.
        Row{.name = "AlreadyCurrentInOtherWords",
            .script = Steps(ABox({EndEvent{RunOutcome::AlreadyCurrent, 1,
                                           Refusal("Diese Version ist aktuell", true)}})),
            .outcome = RunOutcome::AlreadyCurrent,
            .detail = "Diese Version ist aktuell",
            .seconds = 0.4},
        Row{.name = "RefusedInTheWordsOfAnAlreadyCurrentBox",
            .script = Steps(ABox({EndEvent{RunOutcome::Refused, 1, Refusal(FinalNotice, false)}})),
            .outcome = RunOutcome::Refused,
            .detail = FinalNotice,
            .seconds = 0.4},
        Row{.name = "Refused",
            .script = Steps(ABox({EndEvent{RunOutcome::Refused, 1,
                                           Refusal("Invalid MODEL", false)}})),
            .outcome = RunOutcome::Refused,
            .detail = "Invalid MODEL",
            .seconds = 0.4},
        Row{.name = "FailedWithItsEnd",
            .script = Steps(ABox({EndEvent{
                RunOutcome::Failed, 1,
                QJsonObject{{"outcome", "failed"}, {"lastLogLine", "DownLoad Fail !!"}}}})),
            .outcome = RunOutcome::Failed,
            .detail = "DownLoad Fail !!",
            .seconds = 0.4},
        Row{.name = "FailedWithoutAnEnd",
            .script = Steps(ABox({})),
            .exit = RunExit{.exitCode = 1},
            .outcome = RunOutcome::Failed,
            .detail = "the run ended without its outcome",
            // No end: the box's time runs to the process's end.
            .seconds = (ProcessEndMs - 5 * StepMs) / 1000.0,
            .runEnded = QJsonObject{{"how", "exited"}, {"status", 1}}},
        Row{.name = "Killed",
            .script = Steps(ABox({})),
            .exit = RunExit{.crashed = true, .exitCode = SIGKILL},
            .outcome = RunOutcome::Failed,
            .detail = "the run ended without its outcome",
            .seconds = (ProcessEndMs - 5 * StepMs) / 1000.0,
            .runEnded = QJsonObject{{"how", "killed"}, {"signal", "SIGKILL"}}},
        Row{.name = "Silent",
            .script = Steps(ABox({})),
            .exit = RunExit{.crashed = true, .exitCode = SIGKILL},
            .silent = true,
            .outcome = RunOutcome::Failed,
            .detail = "the run stopped reporting and was ended",
            .seconds = (ProcessEndMs - 5 * StepMs) / 1000.0,
            // Its last event came with the script's last step.
            .runEnded = QJsonObject{{"how", "silent"},
                                    {"seconds", (ProcessEndMs - 8 * StepMs) / 1000.0}}},
        Row{.name = "InterruptedWithoutAnEnd",
            .script = Steps(ABox({})),
            .exit = RunExit{.interruptedBy = SIGTERM},
            .outcome = RunOutcome::Interrupted,
            .seconds = (ProcessEndMs - 5 * StepMs) / 1000.0,
            .runEnded = QJsonObject{{"how", "exited"}, {"status", 0}}},
        Row{.name = "RecordLost",
            .script = Steps(ABox({RecordLostEvent{"boxes.jsonl", "File too large"},
                                  EndEvent{RunOutcome::Upgraded, 3, {}}})),
            .outcome = RunOutcome::Upgraded,
            .seconds = 0.5,
            .recordLost = RecordLostEvent{"boxes.jsonl", "File too large"}},
        // A box's run that ended without a verdict counts as failed.
        Row{.name = "ClosedAfterABoxAnswered",
            .script = Steps(ABox({EndEvent{
                RunOutcome::Closed, 1,
                QJsonObject{{"outcome", "closed"}, {"lastLogLine", "1. Check Machine"}}}})),
            .outcome = RunOutcome::Failed,
            .detail = "1. Check Machine",
            .seconds = 0.4},
        Row{.name = "PortNotOpened",
            .script =
                Steps({LineEvent{"notice: Error: could not connect.  Check COM port settings"},
                       StageEvent{Stage::Greeting}, PortNotOpenedEvent{Port, "no such device"},
                       EndEvent{RunOutcome::StartUpError, 1, {}}}),
            .problemKind = PortProblem::NotOpened,
            .problem = "cannot open /dev/ttyUSB3: no such device"},
        // Another program has the port: it may have just upgraded a box that is still there.
        Row{.name = "PortInUseByAnotherProgram",
            .script = Steps(
                {PortNotOpenedEvent{
                     Port, "in use by another program (close it, or choose another port)", true},
                 EndEvent{RunOutcome::StartUpError, 1, {}}}),
            .problemKind = PortProblem::NotOpened,
            .problem = "cannot open /dev/ttyUSB3: in use by another program (close it, or choose "
                       "another port)",
            .awaitLastBox = true},
        Row{.name = "PortLost",
            .script =
                Steps({StageEvent{Stage::Greeting}, TickEvent{1}, TickEvent{2},
                       LineEvent{"Lost /dev/ttyUSB3: the device hung up (adapter unplugged?)"},
                       PortLostEvent{Port, "the device hung up (adapter unplugged?)",
                                     "Lost /dev/ttyUSB3: the device hung up (adapter unplugged?)"},
                       EndEvent{RunOutcome::Closed, 1, {}}}),
            .problemKind = PortProblem::Lost,
            .problem = "Lost /dev/ttyUSB3: the device hung up (adapter unplugged?)"},
        Row{.name = "PackageRefused",
            .script = Steps({LineEvent{"error: rom.bin is missing."},
                             PackageRefusedEvent{"rom.bin is missing."},
                             EndEvent{RunOutcome::StartUpError, 1, {}}}),
            .packageRefused = QString("rom.bin is missing.")},
        // The package decides before the port: every run would end the same way.
        Row{.name = "PackageRefusedOnAPortThatDidNotOpen",
            .script = Steps({PortNotOpenedEvent{Port, "no such device"},
                             PackageRefusedEvent{"File not found."},
                             EndEvent{RunOutcome::StartUpError, 1, {}}}),
            .packageRefused = QString("File not found.")},
        // Lines that read like a lost port or a refused package decide nothing.
        Row{.name = "WordsAloneDecideNothing",
            .script = Steps({StageEvent{Stage::Greeting}, LineEvent{"Lost /dev/ttyUSB3: gone"},
                             LineEvent{"error: rom.bin is missing."},
                             EndEvent{RunOutcome::StartUpError, 1, {}}}),
            .problemKind = PortProblem::WentAway,
            .problem = "the port went away"},
        // A later run's kinds, and what is no event at all, are passed over.
        Row{.name = "UnknownKindsArePassedOver",
            .script = {Encode(StageEvent{Stage::Greeting}), QByteArray("not an event\n"),
                       QByteArray(R"({"runId":{"id":"4f1c"}})"
                                  "\n"),
                       Encode(StageEvent{Stage::MachineCheck}), Encode(BoxEvent{Box}),
                       Encode(EndEvent{RunOutcome::Upgraded, 0, {}})},
            .outcome = RunOutcome::Upgraded,
            .seconds = 0.2},
        Row{.name = "StationFinishingAWaitingRun",
            .script = Steps({StageEvent{Stage::Greeting}, TickEvent{1},
                             EndEvent{RunOutcome::Interrupted, 143, {}}}),
            .exit = RunExit{.finishing = true}},
        Row{.name = "ProgramDidNotStart",
            .exit = RunExit{.cannotStart = "cannot start /nowhere: No such file or directory"},
            .problemKind = PortProblem::CannotStart,
            .problem = "cannot start /nowhere: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadingARun, TheTileFollowsTheBoxAndKeepsTheLastOutcomeUntilTheNextBoxAnswers) {
    RunReader reader(Port);
    reader.Begin(0);
    reader.Feed(Script(ABox({SizeEvent{"( 1024 / 2048 )"}, FlashEvent{33}})), 100);
    const PortView& view = reader.View();
    EXPECT_TRUE(view.boxInProgress);
    EXPECT_EQ(view.stage, "transfer");
    EXPECT_EQ(view.box, Box);
    EXPECT_EQ(view.size, "( 1024 / 2048 )");
    EXPECT_EQ(view.download, 40);
    EXPECT_EQ(view.flash, 33);
    EXPECT_EQ(view.log, QStringList{"1. Check Machine"});
    reader.Feed(Encode(EndEvent{RunOutcome::Upgraded, 0, {}}), 200);
    reader.End({}, 300);
    EXPECT_EQ(view.outcome, RunOutcome::Upgraded);
    EXPECT_EQ(view.stage, "ended");

    // The next run greets: the last box's outcome and log stay until a box answers.
    reader.Begin(400);
    reader.Feed(Script({StageEvent{Stage::Greeting}, TickEvent{1}, WaitingEvent{true},
                        LineEvent{"greeting"}}),
                500);
    EXPECT_EQ(view.outcome, RunOutcome::Upgraded);
    EXPECT_EQ(view.stage, "waiting for the last box to go");
    EXPECT_EQ(view.log, QStringList{"1. Check Machine"});
    reader.Feed(Script({WaitingEvent{false}, StageEvent{Stage::MachineCheck}}), 600);
    EXPECT_FALSE(view.outcome);
    EXPECT_EQ(view.download, 0);
    EXPECT_EQ(view.log, QStringList{"greeting"});
}

TEST(ReadingARun, AProblemGoesOnceThePortGreetsAgain) {
    RunReader reader(Port);
    reader.Begin(0);
    reader.Feed(Script({PortNotOpenedEvent{Port, "no such device"},
                        EndEvent{RunOutcome::StartUpError, 1, {}}}),
                0);
    reader.End({}, 10);
    EXPECT_EQ(reader.View().problemKind, PortProblem::NotOpened);
    reader.Begin(1000);
    reader.Feed(Encode(TickEvent{1}), 1100);
    EXPECT_EQ(reader.View().problemKind, PortProblem::None);
    EXPECT_EQ(reader.View().problem, "");
}

TEST(Tally, CountsAndWordsComeFromTheOneOutcomeTable) {
    Tally tally;
    for (const RunOutcome outcome :
         {RunOutcome::Upgraded, RunOutcome::Upgraded, RunOutcome::AlreadyCurrent,
          RunOutcome::Refused, RunOutcome::Failed, RunOutcome::StartUpError, RunOutcome::Closed,
          RunOutcome::Interrupted}) {
        tally.Add(outcome);
    }
    EXPECT_EQ(tally.Total(), 8);
    EXPECT_EQ(tally.Text(), "2 upgraded, 1 already current, 1 refused, 3 failed, 1 interrupted");
    EXPECT_EQ(tally.Json(), (QJsonObject{{"upgraded", 2},
                                         {"alreadyCurrent", 1},
                                         {"refused", 1},
                                         {"failed", 3},
                                         {"interrupted", 1}}));
}

}  // namespace
