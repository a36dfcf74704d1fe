// stb-sim: a set-top box on the box's end of a serial line, in real time.
//
// The box's end is either one side of a new pseudo-terminal pair (the downloader opens the
// other, whose path goes to standard output) or a real serial device. Between events the program
// sleeps in ppoll(), to the microsecond.
//
// A paced line is played in both directions. The downloader's bytes wait in the pseudo-terminal
// as in a line's send queue, and are read only once the line could have carried them, ten bit
// times each, one after another from when they were handed over; the box model gets them at that
// moment. The box's answers are written out byte by byte, each when its last bit has arrived, or
// with --adapter-latency-ms when a USB serial adapter would pass them on (AdapterModel.h).
//
// With --lines N it serves N paced boxes on N pseudo-terminal pairs from one loop (ManyLines.h),
// sleeping between events without the waits awake that keep one line precise.
//
// Hang-up: the program keeps its own descriptor of the downloader's end open for its whole
// life. So when the downloader closes the port the pseudo-terminal does not hang up (its
// master would otherwise report POLLHUP at every poll, and poll would never sleep), and the
// downloader, or the next run of it, can open the same path again.

#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/AdapterModel.h"
#include "sim/BoxLine.h"
#include "sim/BoxModel.h"
#include "sim/Inbound.h"
#include "sim/LineTime.h"
#include "sim/ManyLines.h"
#include "sim/Narrator.h"
#include "sim/SimLog.h"
#include "sim/SimOptions.h"

using namespace sim;

namespace {

// After the box has finished, the downloader gets this long to read the last report before the
// line goes away.
constexpr Micros OnceGrace = 500'000;
// A line that reports a hang-up anyway is looked at again only after this pause.
constexpr int HangUpPauseMs = 50;
// How late the kernel may end a sleep, in nanoseconds: a line delivers its bytes on time.
constexpr unsigned long TimerSlackNanos = 1000;
// A sleep ends late by the time it takes to wake the program, often tens of microseconds: so a
// sleep before a moment the tool sees ends this long before it, and the rest is waited out
// awake, looking at the line without sleeping.
constexpr Micros WakeMargin = 150;
// For this long after its last answer went out the program stays awake on a paced line,
// looking at it without sleeping: the downloader's next bytes start on the line when they are
// handed over, not when a sleeping program would have woken to see them.
constexpr Micros AwakeAfterAnswer = 2000;

}  // namespace

int main(int argc, char** argv) {
    sim::SimOptions options;
    try {
        options = sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const sim::SimUsageError& e) {
        std::cerr << "stb-sim: " << e.what() << "\nTry 'stb-sim --help'.\n";
        return 2;
    }
    if (options.Help) {
        std::cout << sim::SimUsage();
        return 0;
    }

    const int signalled = SignalPipe();
    if (signalled < 0) {
        Fail("cannot make a pipe");
    }
#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, TimerSlackNanos);
#endif
    if (options.Lines > 0) {
        return ServeLines(options, signalled);
    }

    BoxLine line = options.Device.empty() ? OpenPseudoTerminal() : OpenDevice(options.Device);
    fcntl(line.Fd, F_SETFL, fcntl(line.Fd, F_GETFL) | O_NONBLOCK);
    std::cout << line.Path << std::endl;

    BoxModel box(options.Box);
    Narrator narrator(box);
    Inbound inbound(line.Fd);
    AdapterModel adapter(options.AdapterTimer);
    std::vector<std::uint8_t> due;  // answers whose time has come, not yet taken by the line
    Micros graceEnd = -1;
    Micros lastAnswer = -1;  // when the box's last answer bytes went out
    int status = 0;

    for (;;) {
        const Micros now = Now();
        if (!inbound.Deliver(box, now)) {
            Log("the line has gone");
            status = 1;
            break;
        }
        for (auto next = box.PeekOutput(); next && next->At <= now; next = box.PeekOutput()) {
            adapter.Take(next->Byte, next->At);
            box.PopOutput();
        }
        adapter.Release(now, due);
        while (!due.empty()) {
            const ssize_t n = write(line.Fd, due.data(), due.size());
            if (n > 0) {
                due.erase(due.begin(), due.begin() + n);
                lastAnswer = now;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;  // the line is full: poll says when it takes more
            } else {
                Fail("cannot write to " + line.Path);
            }
        }
        narrator.Tell();

        const auto phase = box.CurrentPhase();
        const bool finished = phase == BoxModel::Phase::Done || phase == BoxModel::Phase::Stopped;
        if (options.Once && finished && due.empty() && !box.PeekOutput() &&
            adapter.NextRelease() < 0) {
            if (graceEnd < 0) {
                graceEnd = now + OnceGrace;
                status = phase == BoxModel::Phase::Done ? 0 : 1;
            } else if (now >= graceEnd) {
                break;
            }
        }

        const auto output = box.PeekOutput();
        // Moments that the tool sees are kept to the microsecond; the others may come late.
        Micros onTime = Earlier(Earlier(output ? output->At : -1, adapter.NextRelease()),
                                inbound.NextAnswerable() ? inbound.Next() : -1);
        const short events =
            static_cast<short>((inbound.Watching() ? POLLIN : 0) | (due.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {
            {line.Fd, events, 0},
            {signalled, POLLIN, 0},
        };
        const Micros before = Now();
        if (onTime >= 0) {
            onTime = onTime - before > WakeMargin ? onTime - WakeMargin : before;
        }
        Micros wake = Earlier(onTime, Earlier(inbound.Next(), graceEnd));
        const bool paced = box.Config().LineBaud > 0;
        const bool listening = box.BytesBeforeAnswer() != sim::NotListening;
        if (paced && inbound.Watching() && !output && due.empty() && listening && lastAnswer >= 0 &&
            before - lastAnswer < AwakeAfterAnswer) {
            wake = before;
        }
        const std::optional<timespec> timeout = Timeout(before, wake);
        const int ready = ppoll(fds, 2, timeout ? &*timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("poll");
        }
        if (fds[1].revents != 0) {
            Log("signalled");
            break;
        }
        if (fds[0].revents & POLLIN) {
            inbound.Arrived(Now());
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Not expected while the downloader's end is held open; should it happen, look
            // again after a pause rather than poll a line that reports hang-up at once.
            poll(&fds[1], 1, HangUpPauseMs);
        }
    }

    Summarise(box, options.SaveImage);
    if (line.HeldPeer >= 0) {
        close(line.HeldPeer);
    }
    close(line.Fd);
    return status;
}
