#pragma once

// The name the program gives itself on standard error and in its settings.
inline constexpr const char* ProgramName = "stb-downloader";

// Exit statuses, each named once; the manual page's EXIT STATUS section describes them for
// users, and the outcome of a run maps onto them in RunOutcome.h.
//
// One run: the box confirmed the upgrade; the run ended without that (refused, already current,
// failed, or closed before a box answered; without a window also a start-up error or a port that
// did not open); a command line that cannot be followed (a record file that cannot be used
// included); the run ended but its record could not be written (in place of the first two; the
// transcript tells the box's outcome). A run that a signal ended exits with 128 + the signal's
// number. A workshop's script can tell the outcome from the status alone.
inline constexpr int UpgradedExitStatus = 0;
inline constexpr int NotUpgradedExitStatus = 1;
inline constexpr int UsageExitStatus = 2;
inline constexpr int RecordLostExitStatus = 3;
// Added to the signal's number for a run that a signal ended, as the shell reports it.
inline constexpr int SignalExitStatusBase = 128;

// A station (--station): every box it counted was upgraded or already current; some box was
// refused, failed or interrupted, or the package cannot be used. A wrong command line and a lost
// record end it as they end one run.
inline constexpr int StationDoneExitStatus = 0;
inline constexpr int StationNotDoneExitStatus = 1;
