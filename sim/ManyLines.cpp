#include "sim/ManyLines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/AdapterModel.h"
#include "sim/BoxLine.h"
#include "sim/Inbound.h"
#include "sim/LineTime.h"
#include "sim/Narrator.h"
#include "sim/SimLog.h"

namespace sim {

namespace {

// After the last box has finished, the downloaders get this long to read their last reports.
constexpr Micros OnceGrace = 500'000;
constexpr int HangUpPauseMs = 50;

// One box on its pseudo-terminal pair, and what its line carries.
struct Line {
    Line(int number, const SimOptions& options)
        : Number(number),
          End(OpenPseudoTerminal()),
          Box(options.Box),
          In(End.Fd),
          Adapter(options.AdapterTimer) {}
    ~Line() {
        close(End.HeldPeer);
        close(End.Fd);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int Number;
    BoxLine End;
    BoxModel Box;
    Inbound In;
    AdapterModel Adapter;
    std::vector<std::uint8_t> Due;  // answers whose time has come, not yet taken by the line
    Micros FirstAnswer = -1;        // when the box's first byte went out
    Micros LastByte = -1;           // when its latest byte went out
    bool Told = false;              // its end has been told on standard output
    // Where the time went, at each of the downloader's turns: how late the program had put out
    // the box's latest byte, and how long the downloader took to answer it (from that byte to
    // the downloader's next bytes on the line), in all; and how many such turns.
    Micros Late = 0;
    Micros LastLate = 0;
    Micros ClientTurns = 0;
    int Turns = 0;
    Micros Seen = -1;  // when the downloader's bytes were last seen arriving

    bool Finished() const {
        const auto phase = Box.CurrentPhase();
        return (phase == BoxModel::Phase::Done || phase == BoxModel::Phase::Stopped) &&
               Due.empty() && !Box.PeekOutput() && Adapter.NextRelease() < 0;
    }

    // Carries what the line has carried by `now` both ways; false when the line has gone.
    bool Serve(Micros now) {
        if (!In.Deliver(Box, now)) {
            return false;
        }
        Micros latest = -1;
        for (auto next = Box.PeekOutput(); next && next->At <= now; next = Box.PeekOutput()) {
            Adapter.Take(next->Byte, next->At);
            latest = next->At;
            Box.PopOutput();
        }
        LastLate = latest < 0 ? LastLate : now - latest;
        Adapter.Release(now, Due);
        while (!Due.empty()) {
            const ssize_t n = write(End.Fd, Due.data(), Due.size());
            if (n > 0) {
                Due.erase(Due.begin(), Due.begin() + n);
                FirstAnswer = FirstAnswer < 0 ? now : FirstAnswer;
                LastByte = now;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;  // the line is full: poll says when it takes more
            } else {
                Fail("cannot write to " + End.Path);
            }
        }
        return true;
    }

    // The next moment the downloader sees: an answer's byte, or the end of its own bytes after
    // which the box may answer; negative: none.
    Micros OnTime() const {
        const auto output = Box.PeekOutput();
        return Earlier(Earlier(output ? output->At : -1, Adapter.NextRelease()),
                       In.NextAnswerable() ? In.Next() : -1);
    }
    // By when the next piece of the downloader's bytes is to be taken off the line, when the
    // downloader does not see that moment; negative: none.
    Micros LaxDeadline() const {
        if (In.Next() < 0 || In.NextAnswerable()) {
            return -1;
        }
        // Late, but never past the moment the box may answer: that one the downloader sees.
        return Earlier(In.Next() + LaxAllowance, In.AnswerAt());
    }

    // Each byte goes out when its last bit has arrived: the box's time on the line runs from the
    // first bit of its first byte.
    Micros TimeOnLine() const {
        return FirstAnswer < 0 ? 0 : LastByte - FirstAnswer + LineTime(Box.Config().LineBaud, 1);
    }

    void Save(const std::string& saveImage) const {
        Log("line " + std::to_string(Number) + " (" + End.Path + "):");
        Summarise(Box, saveImage.empty() ? "" : saveImage + "." + std::to_string(Number));
    }
};

}  // namespace

int ServeLines(const SimOptions& options, int signalFd) {
    std::vector<std::unique_ptr<Line>> lines;
    for (int i = 1; i <= options.Lines; ++i) {
        lines.push_back(std::make_unique<Line>(i, options));
        fcntl(lines.back()->End.Fd, F_SETFL, fcntl(lines.back()->End.Fd, F_GETFL) | O_NONBLOCK);
        std::cout << lines.back()->End.Path << '\n';
    }
    std::cout.flush();

    std::vector<pollfd> fds(lines.size() + 1);
    std::vector<Micros> onTimes;
    Micros graceEnd = -1;
    int told = 0;
    int stopped = 0;
    int status = 0;
    for (;;) {
        const Micros now = Now();
        Micros lax = graceEnd;
        onTimes.clear();
        for (auto& line : lines) {
            if (!line->Serve(now)) {
                Log("line " + std::to_string(line->Number) + " has gone");
                status = 1;
                break;
            }
            if (!line->Told && line->Finished()) {
                line->Told = true;
                ++told;
                const bool done = line->Box.CurrentPhase() == BoxModel::Phase::Done;
                stopped += done ? 0 : 1;
                std::cout << "line " << line->Number << (done ? " done" : " stopped") << " box-us "
                          << line->TimeOnLine() << " late-us " << line->Late << " client-us "
                          << line->ClientTurns << " turns " << line->Turns << std::endl;
                line->Save(options.SaveImage);
            }
            lax = Earlier(lax, line->LaxDeadline());
            if (const Micros at = line->OnTime(); at >= 0) {
                onTimes.push_back(at);
            }
        }
        if (status != 0) {
            break;
        }
        if (options.Once && told == options.Lines) {
            if (graceEnd < 0) {
                graceEnd = now + OnceGrace;
                status = stopped == 0 ? 0 : 1;
                continue;
            }
            if (now >= graceEnd) {
                break;
            }
        }

        // One wake-up for the moments the downloaders see that fall within OnTimeAllowance of the
        // first of them, at the last of those: none is early, none more than the allowance late.
        Micros onTime = -1;
        if (!onTimes.empty()) {
            const Micros first = *std::min_element(onTimes.begin(), onTimes.end());
            for (const Micros at : onTimes) {
                onTime = at <= first + OnTimeAllowance ? std::max(onTime, at) : onTime;
            }
        }
        const Micros wake = Earlier(onTime, lax);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& line = *lines[i];
            fds[i] = {line.End.Fd,
                      static_cast<short>((line.In.Watching() ? POLLIN : 0) |
                                         (line.Due.empty() ? 0 : POLLOUT)),
                      0};
        }
        fds.back() = {signalFd, POLLIN, 0};
        const std::optional<timespec> timeout = Timeout(Now(), wake);
        const int ready = ppoll(fds.data(), fds.size(), timeout ? &*timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("poll");
        }
        if (fds.back().revents != 0) {
            Log("signalled");
            break;
        }
        const Micros seen = Now();
        bool hungUp = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                Line& line = *lines[i];
                line.In.Arrived(seen);
                if (line.LastByte > line.Seen) {
                    line.ClientTurns += seen - line.LastByte;
                    line.Late += line.LastLate;
                    ++line.Turns;
                }
                line.Seen = seen;
            } else if (fds[i].revents & (POLLHUP | POLLERR)) {
                hungUp = true;
            }
        }
        if (hungUp) {
            // Not expected while the downloaders' ends are held open; should it happen, look
            // again after a pause rather than poll a line that reports hang-up at once.
            poll(&fds.back(), 1, HangUpPauseMs);
        }
    }

    for (const auto& line : lines) {
        if (!line->Told) {
            line->Save(options.SaveImage);
        }
    }
    return status;
}

}  // namespace sim
