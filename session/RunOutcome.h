#pragma once

#include <optional>
#include <string_view>

#include "upgrade/Upgrader.h"

// How a run ended, in one word for everybody: the record's "outcome", a station's run's end
// event, the station's counts and its line per box, and the exit status all come from here.
//
//   outcome          record word        alreadyCurrent  station's word     exit status
//   Upgraded         "upgraded"                         "upgraded"         0
//   AlreadyCurrent   "refused"          true            "already current"  1
//   Refused          "refused"                          "refused"          1
//   Failed           "failed"                           "failed"           1
//   Interrupted      "interrupted"                      "interrupted"      128 + the signal
//   StartUpError     "start-up error"                   "failed"           1
//   Closed           "closed"                           "failed"           1
//
// A box that already runs the package's software is refused as it always was: the record keeps
// "refused" with its notice and says "alreadyCurrent": true besides, so that what reads the
// record today reads it unchanged. A station counts an already current box as done.
enum class RunOutcome {
    Upgraded,
    AlreadyCurrent,
    Refused,
    Failed,
    Interrupted,
    StartUpError,
    Closed
};

// The outcome of a run from what the upgrade decided: `signal` is the signal that interrupted
// it (0: none), `startUpError` whether start-up showed an error box or the port did not open.
RunOutcome DecideOutcome(const std::optional<upgrade::Verdict>& verdict, int signal,
                         bool startUpError);

// The record's word: "upgraded", "refused", "failed", "interrupted", "start-up error", "closed".
const char* RecordWord(RunOutcome outcome);
// Whether the record says "alreadyCurrent": true besides its word.
bool AlreadyCurrent(RunOutcome outcome);
// The outcome a record's word names, with its "alreadyCurrent"; empty for a word it does not
// know.
std::optional<RunOutcome> OutcomeFromRecord(std::string_view word, bool alreadyCurrent);

// The outcomes a station counts, in the order it lists them.
inline constexpr RunOutcome StationOutcomes[] = {RunOutcome::Upgraded, RunOutcome::AlreadyCurrent,
                                                 RunOutcome::Refused, RunOutcome::Failed,
                                                 RunOutcome::Interrupted};
// The outcome a station counts a box's run under: a run that ended without a box's verdict
// (start-up error, closed) counts as failed.
RunOutcome StationCount(RunOutcome outcome);
// The station's words for a box: "upgraded", "already current", "refused", "failed",
// "interrupted".
const char* StationWords(RunOutcome outcome);
// The key of its count in the station's summary record: "upgraded", "alreadyCurrent", ...
const char* SummaryKey(RunOutcome outcome);
// Whether a station counts the box as done: nothing is left to do on it.
bool StationDone(RunOutcome outcome);

// The exit status of a run with this outcome; `signal` is the one that interrupted it.
int ExitStatus(RunOutcome outcome, int signal);
