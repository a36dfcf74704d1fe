#include "app/Interruption.h"

#include <QObject>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#else
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#endif

namespace interruption {

namespace {

volatile std::sig_atomic_t arrivedSignal = 0;

#ifndef _WIN32
// The self-pipe: the handler writes a byte, the event loop wakes on it.
int wakeRead = -1;
int wakeWrite = -1;
#endif

extern "C" void Note(int signal) {
    // Only the first signal counts; the clean end it starts takes well under a second.
    if (arrivedSignal == 0) {
        arrivedSignal = signal;
    }
#ifndef _WIN32
    if (wakeWrite >= 0) {
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
        errno = saved;
    }
#endif
}

}  // namespace

void Install() {
#ifdef _WIN32
    std::signal(SIGINT, Note);
    std::signal(SIGTERM, Note);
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

std::string SignalName(int signal) {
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
    return 128 + signal;
}

void WatchFromEventLoop(QObject* owner, std::function<void()> arrived) {
    auto once = [arrived = std::move(arrived), done = false]() mutable {
        if (!done && Signal() != 0) {
            done = true;
            arrived();
        }
    };
#ifndef _WIN32
    if (wakeRead >= 0) {
        auto* notifier = new QSocketNotifier(wakeRead, QSocketNotifier::Read, owner);
        QObject::connect(notifier, &QSocketNotifier::activated, owner, [once]() mutable {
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

void SetForTest(int signal) {
    arrivedSignal = signal;
}

}  // namespace interruption
