#pragma once

#include <functional>
#include <string>

#include "upgrade/Upgrader.h"

class QObject;

// Ctrl-C (SIGINT), SIGTERM and SIGHUP end a run the way a failure does, never by killing the
// program in the middle of a transfer: the port is closed and its lock released, the transcript
// ends with a line that names the signal and the stage, and the exit status is 128 + the
// signal's number, as the shell reports a program that a signal ended.
//
// On Windows the console's events stand for the signals: Ctrl-C and Ctrl-Break end a run as
// SIGINT does (status 130), the console's closing as SIGHUP does (129), the user's logging off and
// the system's shutting down as SIGTERM does (143). Each is named for what it is ("Interrupted by
// Ctrl-Break ..."). Windows runs the console's handler on a thread of its own, and ends the process
// once the handler returns from a closing, a logging off or a shutdown: the handler holds it
// there, so that the run ends cleanly and the program leaves with the run's status (Windows
// allows that about 5 s).
//
// The upgrade runs inside one handler, in receives that hold the program for up to 200 ms at a
// time, so a signal cannot be acted on where it arrives. Its handler only notes it; the run
// session's link then refuses every operation, which the upgrade meets as a lost port and ends
// as failed; and between handlers the event loop is woken to end an idle run (RunSession).
namespace interruption {

// Installs the handlers, and ignores SIGPIPE so that a transcript whose reader has gone fails a
// write instead of ending the program, and SIGXFSZ so that a record beyond the file size limit
// does too. Call once, first thing in main(): until then a signal ends the program at once,
// unexplained.
void Install();

// The signal that asked the program to end (on Windows, the console's event as a number of its
// own), or 0 while none has.
int Signal();

// "SIGTERM" and so on; on Windows "Ctrl-C", "Ctrl-Break", "the console's closing", ...
std::string SignalName(int signal);

// The exit status of a run that a signal ended.
int ExitStatus(int signal);

// Whether `signal` is one that ends the program cleanly (SIGINT, SIGTERM, SIGHUP; on Windows the
// console's events, and SIGTERM as a station passes it on).
bool EndsCleanly(int signal);

// Calls `arrived` from the event loop once a signal has come (at once if one already has). The
// watch lives as long as `owner`.
void WatchFromEventLoop(QObject* owner, std::function<void()> arrived);

// The transcript's last line for a run that a signal ended: which signal, at which stage, and
// what that means for the box.
std::string InterruptedLine(int signal, upgrade::Stage stage, int blocksSent, int blockCount);

// As if `signal` had arrived: the run ends the same way, its event loop woken. Safe from any
// thread (a run that a station drives hears the station's word on a thread of its own).
void Raise(int signal);

// For tests in one process: as if `signal` had arrived, or (0) as if none had.
void SetForTest(int signal);

#ifdef _WIN32
// The number under which a console's event (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...) is noted.
int ConsoleEvent(unsigned long event);
#endif

}  // namespace interruption
