#include "session/Interruption.h"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include "session/Program.h"

#ifdef _WIN32
#include <windows.h>

#include <QWinEventNotifier>
#else
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#endif

namespace interruption {

namespace {

// Written by a signal handler, or on Windows by the console's handler on its own thread.
std::atomic<int> arrivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "a signal handler may only use a lock-free atomic");

#ifdef _WIN32
// Set once an event has come, and never reset: every watch of the event loop wakes on it.
HANDLE wakeEvent = nullptr;
#else
// The self-pipe: the handler writes a byte, the event loop wakes on it.
int wakeRead = -1;
int wakeWrite = -1;
#endif

extern "C" void Note(int signal) {
    // Only the first signal counts; the clean end it starts takes well under a second.
    int none = 0;
    arrivedSignal.compare_exchange_strong(none, signal);
#ifdef _WIN32
    if (wakeEvent != nullptr) {
        SetEvent(wakeEvent);
    }
#else
    if (wakeWrite >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
        errno = saved;
    }
#endif
}

#ifdef _WIN32
constexpr int ConsoleEventBase = 0x100;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            Note(ConsoleEvent(event));
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            Note(ConsoleEvent(event));
            // Windows ends the process as soon as this returns. Held here, it ends when main()
            // returns, with the run's status, once the run has ended cleanly; or when Windows'
            // patience runs out.
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}
#endif

}  // namespace

void Install() {
#ifdef _WIN32
    wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    int ends[2];
    if (::pipe(ends) == 0) {
        for (const int end : ends) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        }
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls start again: the link's waits end by their own windows, and it is
    // the flag that ends the run.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    // A write past the file size limit fails (EFBIG) instead of ending the run, as one to a full
    // disk does: the record says it was not written, and the run still ends cleanly.
    ::sigaction(SIGXFSZ, &ignore, nullptr);
#endif
}

int Signal() {
    return arrivedSignal;
}

#ifdef _WIN32
int ConsoleEvent(unsigned long event) {
    return ConsoleEventBase + static_cast<int>(event);
}
#endif

std::string SignalName(int signal) {
#ifdef _WIN32
    if (signal == ConsoleEvent(CTRL_C_EVENT)) {
        return "Ctrl-C";
    }
    if (signal == ConsoleEvent(CTRL_BREAK_EVENT)) {
        return "Ctrl-Break";
    }
    if (signal == ConsoleEvent(CTRL_CLOSE_EVENT)) {
        return "the console's closing";
    }
    if (signal == ConsoleEvent(CTRL_LOGOFF_EVENT)) {
        return "the user's logging off";
    }
    if (signal == ConsoleEvent(CTRL_SHUTDOWN_EVENT)) {
        return "the system's shutting down";
    }
#endif
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#ifndef _WIN32
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "signal " + std::to_string(signal);
    }
}

int ExitStatus(int signal) {
#ifdef _WIN32
    // The status of the signal that means the same on Linux.
    constexpr int Hangup = 1;
    if (signal == ConsoleEvent(CTRL_C_EVENT) || signal == ConsoleEvent(CTRL_BREAK_EVENT)) {
        return SignalExitStatusBase + SIGINT;
    }
    if (signal == ConsoleEvent(CTRL_CLOSE_EVENT)) {
        return SignalExitStatusBase + Hangup;
    }
    if (signal == ConsoleEvent(CTRL_LOGOFF_EVENT) || signal == ConsoleEvent(CTRL_SHUTDOWN_EVENT)) {
        return SignalExitStatusBase + SIGTERM;
    }
#endif
    return SignalExitStatusBase + signal;
}

bool EndsCleanly(int signal) {
#ifdef _WIN32
    for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                              CTRL_SHUTDOWN_EVENT}) {
        if (signal == ConsoleEvent(event)) {
            return true;
        }
    }
    return signal == SIGTERM;
#else
    return signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
#endif
}

void WatchFromEventLoop(QObject* owner, std::function<void()> arrived) {
    // The wake and the look at start-up share one flag: `arrived` is called once.
    auto once = [arrived = std::move(arrived), done = std::make_shared<bool>(false)] {
        if (!*done && Signal() != 0) {
            *done = true;
            arrived();
        }
    };
#ifdef _WIN32
    if (wakeEvent != nullptr) {
        auto* notifier = new QWinEventNotifier(wakeEvent, owner);
        QObject::connect(notifier, &QWinEventNotifier::activated, owner, [notifier, once] {
            // The event stays set: one wake is all this watch needs.
            notifier->setEnabled(false);
            once();
        });
        QTimer::singleShot(0, owner, once);
        return;
    }
#else
    if (wakeRead >= 0) {
        auto* notifier = new QSocketNotifier(wakeRead, QSocketNotifier::Read, owner);
        QObject::connect(notifier, &QSocketNotifier::activated, owner, [once] {
            char bytes[16];
            while (::read(wakeRead, bytes, sizeof bytes) > 0) {
            }
            once();
        });
        QTimer::singleShot(0, owner, once);
        return;
    }
#endif
    // Without a pipe to wake on, the flag is looked at now and then.
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, owner, once);
    poll->start(100);
}

std::string InterruptedLine(int signal, upgrade::Stage stage, int blocksSent, int blockCount) {
    using upgrade::Stage;
    const std::string by = "Interrupted by " + SignalName(signal);
    const std::string notUpgraded =
        ": the box is not upgraded; switch it off and on, then start again";
    switch (stage) {
        case Stage::Starting:
        case Stage::Greeting:
            return by + " before a box answered: no box was sent an image";
        case Stage::MachineCheck:
            return by + " during the machine check" + notUpgraded;
        case Stage::Transfer: {
            char counts[96];
            std::snprintf(counts, sizeof counts, " during the transfer (%d of %d blocks sent)",
                          blocksSent, blockCount);
            return by + counts + notUpgraded;
        }
        case Stage::Reports:
            return by + " while the box checked the download" + notUpgraded;
        case Stage::Flash:
            return by +
                   " while the box wrote its flash: the upgrade is not confirmed; switch "
                   "the box off and on, then start again";
        case Stage::Ended:
            break;
    }
    return by + " after the box's verdict";
}

void Raise(int signal) {
    Note(signal);
}

void SetForTest(int signal) {
    arrivedSignal = signal;
}

}  // namespace interruption
