// stb-sim: a set-top box on the box's end of a serial line, in real time.
//
// The box's end is either one side of a new pseudo-terminal pair (the downloader opens the
// other, whose path goes to standard output) or a real serial device. Between events the program
// sleeps in ppoll(), to the microsecond.
//
// A paced line is played in both directions. The downloader's bytes wait in the pseudo-terminal
// as in a line's send queue, and are read only once the line could have carried them, ten bit
// times each, one after another from when they were handed over; the box model gets them at that
// moment. The box's answers are written out byte by byte, each when its last bit has arrived.
//
// Hang-up: the program keeps its own descriptor of the downloader's end open for its whole
// life. So when the downloader closes the port the pseudo-terminal does not hang up (its
// master would otherwise report POLLHUP at every poll, and poll would never sleep), and the
// downloader, or the next run of it, can open the same path again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/BoxModel.h"
#include "sim/SimOptions.h"

namespace {

using sim::BoxModel;
using sim::Micros;

// After the box has finished, the downloader gets this long to read the last report before the
// line goes away.
constexpr Micros OnceGrace = 500'000;
// A line that reports a hang-up anyway is looked at again only after this pause.
constexpr int HangUpPauseMs = 50;
constexpr std::size_t BlockSize = 1024;
// At most this many of the downloader's bytes are taken from the line at a time, so that its
// send queue empties as a line's does, a piece every few milliseconds.
constexpr std::int64_t ReadChunk = 64;
constexpr std::size_t ReadBufferSize = 4096;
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
constexpr Micros NanosPerMicro = 1000;

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

Micros Now() {
    using namespace std::chrono;
    static const auto start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

void Log(const std::string& line) {
    std::cerr << "stb-sim: " << line << std::endl;
}

[[noreturn]] void Fail(const std::string& what) {
    Log(what + ": " + std::strerror(errno));
    std::exit(1);
}

// Raw mode: every byte passes unchanged, nothing is echoed, nothing is a signal.
void MakeRaw(int fd, bool realLine) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        Fail("cannot read the line settings");
    }
    cfmakeraw(&tio);
    if (realLine) {
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~CSTOPB;
#ifdef CRTSCTS
        tio.c_cflag &= ~CRTSCTS;
#endif
    }
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        Fail("cannot set the line to raw mode");
    }
}

struct Line {
    int Fd = -1;
    int HeldPeer = -1;  // our own descriptor of the downloader's end of a pseudo-terminal
    std::string Path;   // what the downloader opens
};

Line OpenPseudoTerminal() {
    Line line;
    line.Fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (line.Fd < 0 || grantpt(line.Fd) != 0 || unlockpt(line.Fd) != 0) {
        Fail("cannot open a pseudo-terminal");
    }
    const char* name = ptsname(line.Fd);
    if (name == nullptr) {
        Fail("cannot name the pseudo-terminal");
    }
    line.Path = name;
    line.HeldPeer = open(name, O_RDWR | O_NOCTTY);
    if (line.HeldPeer < 0) {
        Fail("cannot open " + line.Path);
    }
    MakeRaw(line.HeldPeer, false);
    return line;
}

Line OpenDevice(const std::string& path) {
    Line line;
    line.Path = path;
    line.Fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line.Fd < 0) {
        Fail("cannot open " + path);
    }
    MakeRaw(line.Fd, true);
    tcflush(line.Fd, TCIOFLUSH);
    return line;
}

std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One line on standard error for each stage the box reaches, so that whoever runs a demo sees
// the box's side of it.
class Narrator {
public:
    explicit Narrator(const BoxModel& box) : box_(box) {}

    void Tell() {
        using Phase = BoxModel::Phase;
        while (greetings_ < box_.Greetings()) {
            const std::string which = "greeting " + std::to_string(++greetings_);
            if (box_.CurrentPhase() == Phase::Greeting) {
                Log(which + " not answered");
            } else if (box_.SupervisorGreeted()) {
                Log(which + " (supervisor) answered");
            } else {
                const auto& id = box_.Config().Identity;
                Log(which + " answered with the identity record: OUI " + IdentityOui() +
                    ", model '" + id.Model + "', hardware " + Version(id.HwMajor, id.HwMinor) +
                    ", software " + Version(id.SwMajor, id.SwMinor));
            }
        }
        const int accepted = static_cast<int>(box_.ReceivedImage().size() / BlockSize);
        if (box_.FramesReceived() - frames_ > accepted - accepted_) {
            Log("block " + std::to_string(accepted) + ": error reply");
        }
        frames_ = box_.FramesReceived();
        accepted_ = accepted;

        const Phase was = phase_;
        phase_ = box_.CurrentPhase();
        if (phase_ == was) {
            return;
        }
        switch (phase_) {
            case Phase::Greeting:
                Log("no start word after the identity record: waiting for a greeting");
                break;
            case Phase::Start:
                break;
            case Phase::Counts:
                if (was == Phase::Start) {
                    Log("upgrade started");
                }
                break;
            case Phase::Frames:
                Log("block count " + std::to_string(box_.BlockCount()));
                break;
            case Phase::Total:
                if (was == Phase::Counts) {
                    Log("block count 0");
                }
                Log("all " + std::to_string(box_.BlockCount()) + " blocks received");
                break;
            case Phase::Reporting:
                Log(box_.TotalChecksumMatched() ? "total checksum matched: reporting"
                                                : "total checksum did not match: reporting");
                break;
            case Phase::Done:
                Log("done: flash image reported");
                break;
            case Phase::Stopped:
                Log("stopped");
                break;
        }
    }

private:
    std::string IdentityOui() const {
        std::string oui;
        for (auto b : box_.Config().Identity.Oui) {
            oui += Hex(b, 2);
        }
        return oui;
    }
    // As the downloader shows a version: the minor number's tens, then its units.
    static std::string Version(int major, int minor) {
        return std::to_string(major) + "." + std::to_string(minor / 10) +
               std::to_string(minor % 10);
    }

    const BoxModel& box_;
    BoxModel::Phase phase_ = BoxModel::Phase::Greeting;
    int greetings_ = 0;
    int frames_ = 0;
    int accepted_ = 0;
};

void Summarise(const BoxModel& box, const std::string& saveImage) {
    const auto& image = box.ReceivedImage();
    std::uint32_t sum = 0;
    for (auto b : image) {
        sum += b;
    }
    Log("received " + std::to_string(image.size() / BlockSize) + " blocks (" +
        std::to_string(image.size()) + " bytes, byte sum " + Hex(sum, 8) + ") in " +
        std::to_string(box.FramesReceived()) + " frames, " + std::to_string(box.ResendRequests()) +
        " resend requests");
    if (!saveImage.empty()) {
        std::ofstream out(saveImage, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        if (!out) {
            Log("cannot write " + saveImage);
        }
    }
}

// How long to sleep from now until `until` (negative: no limit).
std::optional<timespec> Timeout(Micros now, Micros until) {
    if (until < 0) {
        return std::nullopt;
    }
    const Micros left = std::max<Micros>(0, until - now);
    return timespec{static_cast<time_t>(left / sim::MicrosPerSecond),
                    static_cast<long>(left % sim::MicrosPerSecond * NanosPerMicro)};
}

// The earlier of two moments, either of which may be absent (negative).
Micros Earlier(Micros a, Micros b) {
    if (a < 0) {
        return b;
    }
    if (b < 0) {
        return a;
    }
    return std::min(a, b);
}

// The downloader's bytes that wait on the line for the box.
class Inbound {
public:
    explicit Inbound(int fd) : fd_(fd) {}

    // Bytes have come in at `now` while the line was being watched.
    void Arrived(Micros now) {
        if (since_ < 0) {
            since_ = now;
        }
    }
    // Whether the line must be watched for new bytes: when none are known to wait.
    bool Watching() const { return since_ < 0; }

    // Hands the box the bytes the line has carried by now; false when the line has gone.
    bool Deliver(BoxModel& box, Micros now) {
        if (since_ < 0) {
            return true;
        }
        int waiting = 0;
        if (ioctl(fd_, FIONREAD, &waiting) != 0) {
            waiting = 0;
        }
        if (waiting <= 0) {
            // Readable yet nothing to read: the line may have gone, which only a read tells.
            std::uint8_t probe[ReadBufferSize];
            const ssize_t n = read(fd_, probe, sizeof probe);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                box.Receive(probe[i], since_);  // came in just now, after all
            }
            since_ = -1;
            return true;
        }
        std::int64_t carried = 0;
        const std::int64_t most = std::min<std::int64_t>(waiting, ReadBufferSize);
        if (box.ArrivalOf(most, since_) <= now) {
            carried = most;  // all of it is through, as always on an instant line
        } else {
            while (carried < most && box.ArrivalOf(carried + 1, since_) <= now) {
                ++carried;
            }
        }
        if (carried > 0) {
            std::uint8_t buffer[ReadBufferSize];
            const ssize_t n = read(fd_, buffer, static_cast<std::size_t>(carried));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            for (ssize_t i = 0; i < n; ++i) {
                box.Receive(buffer[i], since_);
            }
            waiting -= static_cast<int>(std::max<ssize_t>(n, 0));
        }
        if (waiting <= 0) {
            since_ = -1;
            next_ = -1;
            return true;
        }
        // Wake when the next piece is through: at most a chunk, and never past a byte after
        // which the box may answer.
        const std::int64_t beforeAnswer = std::max<std::int64_t>(1, box.BytesBeforeAnswer());
        const std::int64_t piece = std::min<std::int64_t>({waiting, ReadChunk, beforeAnswer});
        next_ = box.ArrivalOf(piece, since_);
        answerable_ = piece == beforeAnswer;
        return true;
    }

    // When the next bytes are through (negative: none waiting).
    Micros Next() const { return since_ < 0 ? -1 : next_; }
    // Whether the box may answer once the next bytes are through: then they are due on time.
    bool NextAnswerable() const { return since_ >= 0 && answerable_; }

private:
    int fd_;
    Micros since_ = -1;  // when bytes were seen waiting on an idle line; -1: none waiting
    Micros next_ = -1;
    bool answerable_ = false;
};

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

    if (pipe(signalPipe) != 0) {
        Fail("cannot make a pipe");
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Line line = options.Device.empty() ? OpenPseudoTerminal() : OpenDevice(options.Device);
    fcntl(line.Fd, F_SETFL, fcntl(line.Fd, F_GETFL) | O_NONBLOCK);
    std::cout << line.Path << std::endl;

#ifdef __linux__
    prctl(PR_SET_TIMERSLACK, TimerSlackNanos);
#endif

    BoxModel box(options.Box);
    Narrator narrator(box);
    Inbound inbound(line.Fd);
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
            due.push_back(next->Byte);
            box.PopOutput();
        }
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
        if (options.Once && finished && due.empty() && !box.PeekOutput()) {
            if (graceEnd < 0) {
                graceEnd = now + OnceGrace;
                status = phase == BoxModel::Phase::Done ? 0 : 1;
            } else if (now >= graceEnd) {
                break;
            }
        }

        const auto output = box.PeekOutput();
        // Moments that the tool sees are kept to the microsecond; the others may come late.
        Micros onTime =
            Earlier(output ? output->At : -1, inbound.NextAnswerable() ? inbound.Next() : -1);
        const short events =
            static_cast<short>((inbound.Watching() ? POLLIN : 0) | (due.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {
            {line.Fd, events, 0},
            {signalPipe[0], POLLIN, 0},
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
