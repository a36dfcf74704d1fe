/*
 * Maps each way a run can end to its words through one table: DecideOutcome turns the upgrade's
 * verdict, a signal and start-up trouble into a RunOutcome, and every other function looks that
 * outcome's row up. Changing an outcome's words means changing only its row.
 */
#include "session/RunOutcome.h"

#include "session/Interruption.h"
#include "session/Program.h"

namespace {

// One outcome's words: stationCount is the outcome a station files it under, and stationDone
// whether the box needs nothing more.
struct OutcomeRow {
    RunOutcome outcome;
    const char* recordWord;
    bool alreadyCurrent;
    RunOutcome stationCount;
    const char* stationWords;
    const char* summaryKey;
    bool stationDone;
};

// Every outcome's words, once.
constexpr OutcomeRow Outcomes[] = {
    {RunOutcome::Upgraded, "upgraded", false, RunOutcome::Upgraded, "upgraded", "upgraded", true},
    {RunOutcome::AlreadyCurrent, "refused", true, RunOutcome::AlreadyCurrent, "already current",
     "alreadyCurrent", true},
    {RunOutcome::Refused, "refused", false, RunOutcome::Refused, "refused", "refused", false},
    {RunOutcome::Failed, "failed", false, RunOutcome::Failed, "failed", "failed", false},
    {RunOutcome::Interrupted, "interrupted", false, RunOutcome::Interrupted, "interrupted",
     "interrupted", false},
    {RunOutcome::StartUpError, "start-up error", false, RunOutcome::Failed, "failed", "failed",
     false},
    {RunOutcome::Closed, "closed", false, RunOutcome::Failed, "failed", "failed", false},
};

// Linear search. The fallback index assumes the table lists outcomes in enum order, so Failed's
// value (3) lands on the Failed row.
const OutcomeRow& Row(RunOutcome outcome) {
    for (const OutcomeRow& row : Outcomes) {
        if (row.outcome == outcome) {
            return row;
        }
    }
    return Outcomes[static_cast<int>(RunOutcome::Failed)];
}

}  // namespace

RunOutcome DecideOutcome(const std::optional<upgrade::Verdict>& verdict, int signal,
                         bool startUpError) {
    // A signal wins over any verdict the upgrade reached.
    if (signal != 0) {
        return RunOutcome::Interrupted;
    }
    // With no verdict, shown start-up trouble makes a StartUpError; otherwise the window was
    // closed.
    if (!verdict) {
        return startUpError ? RunOutcome::StartUpError : RunOutcome::Closed;
    }
    switch (verdict->outcome) {
        case upgrade::Outcome::Upgraded:
            return RunOutcome::Upgraded;
        case upgrade::Outcome::AlreadyCurrent:
            return RunOutcome::AlreadyCurrent;
        case upgrade::Outcome::Refused:
            return RunOutcome::Refused;
        case upgrade::Outcome::Failed:
            break;
    }
    return RunOutcome::Failed;
}

const char* RecordWord(RunOutcome outcome) {
    return Row(outcome).recordWord;
}

bool AlreadyCurrent(RunOutcome outcome) {
    return Row(outcome).alreadyCurrent;
}

// "refused" matches two rows: the first match is always kept, and a later row replaces it only
// when its alreadyCurrent agrees. For example, ("refused", false) gives Refused, while ("refused",
// true) keeps AlreadyCurrent.
std::optional<RunOutcome> OutcomeFromRecord(std::string_view word, bool alreadyCurrent) {
    std::optional<RunOutcome> found;
    for (const OutcomeRow& row : Outcomes) {
        if (word == row.recordWord && (!found || row.alreadyCurrent == alreadyCurrent)) {
            found = row.outcome;
        }
    }
    return found;
}

RunOutcome StationCount(RunOutcome outcome) {
    return Row(outcome).stationCount;
}

const char* StationWords(RunOutcome outcome) {
    return Row(outcome).stationWords;
}

const char* SummaryKey(RunOutcome outcome) {
    return Row(outcome).summaryKey;
}

bool StationDone(RunOutcome outcome) {
    return Row(outcome).stationDone;
}

// Only Upgraded exits with UpgradedExitStatus; every other outcome except Interrupted shares
// NotUpgradedExitStatus.
int ExitStatus(RunOutcome outcome, int signal) {
    if (outcome == RunOutcome::Interrupted) {
        return interruption::ExitStatus(signal);
    }
    return outcome == RunOutcome::Upgraded ? UpgradedExitStatus : NotUpgradedExitStatus;
}
