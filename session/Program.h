#pragma once

// The name the program gives itself on standard error and in its settings.
inline constexpr const char* ProgramName = "stb-downloader";

// The exit status of a run whose box confirmed the upgrade, of one that ended without that
// (refused, failed, or closed before a box answered; without a window also a start-up error or a
// port that did not open), of a command line that cannot be followed (a record file that cannot
// be used included), and of a run that ended but whose record could not be written (in place of
// the first two; the transcript tells the box's outcome). A run that a signal ended exits with
// 128 + the signal's number. A workshop's script can tell the outcome from the status alone.
inline constexpr int UpgradedExitStatus = 0;
inline constexpr int NotUpgradedExitStatus = 1;
inline constexpr int UsageExitStatus = 2;
inline constexpr int RecordLostExitStatus = 3;
