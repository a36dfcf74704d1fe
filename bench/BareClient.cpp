/*
 * Drives one upgrade against a simulated box using only system calls on its device, and times it.
 * RunBare starts a BenchBox, hands its device to BareUpgrade, then waits for the box to end and
 * compares what it saved with the same pattern image. BareUpgrade greets the box, sends the block
 * count, streams checksummed frames while reading back each reply, then sends the running total
 * and reads the closing reports. BareLine owns the descriptor for one upgrade and offers writes
 * that finish every byte and reads bounded by poll.
 */
#include "bench/BareClient.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/BenchBox.h"
#include "bench/LineLimit.h"
#include "link/LinkConstants.h"
#include "package/PackageConstants.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageFiles.h"
#include "upgrade/UpgradeConstants.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds kept as a floating value, so that sub-second runs keep their fractions.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class BareLine {
public:
    // A device that fails to open leaves fd_ negative: raw mode is skipped, each Write then fails
    // at once and each Read fails once its wait runs out.
    explicit BareLine(const std::string& device) : fd_(open(device.c_str(), O_RDWR | O_NOCTTY)) {
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            // Raw mode stops echo, line editing and byte translation, so that frame bytes pass
            // unchanged; both directions are set to 115200 baud.
            cfmakeraw(&settings);
            cfsetspeed(&settings, B115200);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~BareLine() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    // A write interrupted by a signal is retried; an error or a zero-length write gives false,
    // with the bytes already sent left sent.
    bool Write(const std::uint8_t* bytes, std::size_t count) {
        while (count > 0) {
            const ssize_t n = write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Write(std::string_view text) {
        return Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    // Exactly count bytes, each awaited no longer than waitMs; false when one does not come.
    bool Read(std::uint8_t* bytes, std::size_t count, int waitMs) {
        // Each pass takes whatever has arrived, up to what is still missing; a timeout, poll
        // error, end of file or read error gives false with the buffer partly filled.
        while (count > 0) {
            pollfd state{fd_, POLLIN, 0};
            if (poll(&state, 1, waitMs) <= 0) {
                return false;
            }
            const ssize_t n = read(fd_, bytes, count);
            if (n <= 0) {
                return false;
            }
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads and drops replies whose content the bare client does not check.
    bool Skip(std::size_t count, int waitMs) {
        std::vector<std::uint8_t> bytes(count);
        return Read(bytes.data(), count, waitMs);
    }

private:
    int fd_;
};

}  // namespace

bool BareUpgrade(const std::string& device, int romKib, RunFigures& figures) {
    using namespace upgrade;
    // Built the same way again in RunBare, so that the bytes sent and the bytes compared are the
    // same.
    const std::string rom = support::PatternImage(static_cast<std::size_t>(romKib) * 1024);
    const std::int64_t blocks = BlocksOfRom(romKib);
    constexpr int Window = static_cast<int>(serial::ReceiveWindow.count());
    // The acknowledgement follows two leading bytes, which are read but not compared.
    constexpr int AcknowledgementLead = 2;
    constexpr int Reports = DownloadLeadLength + DownloadReportLength + RamLeadLength +
                            RamReportLength + FlashLeadLength + FlashImageLeadLength +
                            FlashImageReportLength;
    BareLine line(device);
    const auto start = Clock::now();
    std::array<std::uint8_t, AcknowledgementLead + Acknowledgement.size()> answer{};
    bool acknowledged = false;
    // Up to five greetings: a missing or mismatched answer within the receive window starts the
    // next one.
    for (int greeting = 0; greeting < 5 && !acknowledged; ++greeting) {
        line.Write(&GreetingLead, 1);
        line.Write(NormalGreeting);
        acknowledged =
            line.Read(answer.data(), answer.size(), Window) &&
            std::string_view(reinterpret_cast<const char*>(answer.data()) + AcknowledgementLead,
                             Acknowledgement.size()) == Acknowledgement;
    }
    // With no acknowledgement ok stays false, and nothing more is written or read.
    bool ok = acknowledged && line.Skip(IdentityRecordLength, Window);
    // Taken after the greeting, so that transferSeconds leaves out the greeting's time.
    const auto transferStart = Clock::now();
    // The block count as two bytes, low byte first: 300 blocks go as 0x2C then 0x01.
    const std::uint8_t counts[] = {static_cast<std::uint8_t>(blocks & 0xFF),
                                   static_cast<std::uint8_t>(blocks >> 8)};
    ok = ok && line.Write(UpgradeStart) && line.Write(counts, sizeof counts);
    std::array<std::uint8_t, package::BlockSize + 1> frame{};
    std::uint8_t total = 0;
    for (std::int64_t block = 0; ok && block < blocks; ++block) {
        std::uint8_t sum = 0;
        for (int i = 0; i < package::BlockSize; ++i) {
            // Block data starts after the image's head area; positions past the image's end are
            // sent as zero, so the last block may end in zeros.
            const std::size_t at =
                static_cast<std::size_t>(package::HeadAreaSize + block * package::BlockSize + i);
            frame[static_cast<std::size_t>(i)] =
                at < rom.size() ? static_cast<std::uint8_t>(rom[at]) : 0;
            // The sum wraps at 256: bytes 200 and 100 give 44.
            sum = static_cast<std::uint8_t>(sum + frame[static_cast<std::size_t>(i)]);
        }
        frame[package::BlockSize] = sum;
        // The total of every block's sum, also wrapping at 256, sent as one byte after the last
        // frame.
        total = static_cast<std::uint8_t>(total + sum);
        // Each frame's reply is skipped, plus one more byte after every BlocksPerSyncDigit-th
        // block counted from 1; a failed write or read ends the loop.
        ok = line.Write(frame.data(), frame.size()) && line.Skip(FrameReplyLength, Window) &&
             ((block + 1) % BlocksPerSyncDigit != 0 || line.Skip(1, Window));
    }
    // Rounded up: with 10 blocks and 4 per step, (10 + 3) / 4 gives 3 steps.
    const std::size_t flashSteps =
        static_cast<std::size_t>((blocks + BlocksPerFlashStep - 1) / BlocksPerFlashStep);
    // The reports and one byte per flash step, each read awaited up to FlashByteWaitMs.
    ok = ok && line.Write(&total, 1) && line.Skip(Reports + flashSteps, FlashByteWaitMs);
    const auto stop = Clock::now();
    // Filled in on failure too, with the time up to where the run stopped.
    figures.wallSeconds = SecondsBetween(start, stop);
    figures.transferSeconds = SecondsBetween(transferStart, stop);
    figures.blocks = blocks;
    return ok;
}

RunFigures RunBare(const BenchOptions& options, const fs::path& work, const std::string& name,
                   BenchLine kind) {
    RunFigures figures;
    BenchBox box(options, work, name, kind);
    // A box that did not start gives back figures untouched by any run.
    if (!box.Started()) {
        return figures;
    }
    const bool ok = BareUpgrade(box.Device(), options.romKib, figures);
    const std::string rom = support::PatternImage(static_cast<std::size_t>(options.romKib) * 1024);
    // Finish runs even after a failed upgrade, so that the box is always waited for; ok needs exit
    // status 0, saved bytes equal to the sent part, and the client's own success.
    figures.ok = box.Finish(figures, rom).Good() && ok;
    if (!figures.ok) {
        std::fprintf(stderr, "transfer_bench: the bare run %s failed (see %s)\n", name.c_str(),
                     box.Log().c_str());
    }
    return figures;
}
