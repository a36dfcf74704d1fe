// How fast the real link carries an image: 4 MiB in block frames of 1025 bytes to a box played
// on the master end of a pseudo-terminal pair, which answers each frame at once with 3 bytes.
// The sender does what the transfer does: the frame byte by byte with PutByte, then a receive of
// the reply. The same transfer with the whole frame as one PutText shows what the per-byte calls
// cost on top.

#include <sys/resource.h>

#include <QCoreApplication>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "link/LinkConstants.h"
#include "link/PosixSerialLink.h"
#include "tests/support/PseudoTerminal.h"

namespace {

constexpr int BlockSize = 1024;
constexpr int FrameSize = BlockSize + 1;  // the block and its checksum
constexpr int ReplySize = 3;
constexpr int FrameCount = 4 * 1024 * 1024 / BlockSize;

enum class Sender { ByteByByte, WholeFrame };

struct Figures {
    bool complete = false;
    double wallSeconds = 0;
    double processCpuSeconds = 0;  // the sender and the box together
    double senderCpuSeconds = 0;   // the thread that drives the link
};

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

std::string MakeFrame(int index) {
    std::string frame(FrameSize, '\0');
    std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1);
    std::uint8_t sum = 0;
    for (int i = 0; i < BlockSize; ++i) {
        state = state * 1664525u + 1013904223u;
        frame[i] = static_cast<char>(state >> 24);
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(frame[i]));
    }
    frame[BlockSize] = static_cast<char>(sum);
    return frame;
}

Figures Transfer(Sender sender) {
    Figures figures;
    PseudoTerminal box;
    PosixSerialLink link{QString::fromStdString(box.SlavePath())};
    if (!link.OpenLink()) {
        std::fprintf(stderr, "link_bench: cannot open %s\n", box.SlavePath().c_str());
        return figures;
    }

    std::thread boxSide([&box] {
        for (int i = 0; i < FrameCount; ++i) {
            if (box.Read(FrameSize, std::chrono::seconds(5)).size() != FrameSize) {
                return;
            }
            box.Write(
                "\x06"
                "A0");
        }
    });

    // Made up front so that building frames is not counted as sending them.
    std::string frames;
    frames.reserve(static_cast<std::size_t>(FrameCount) * FrameSize);
    for (int i = 0; i < FrameCount; ++i) {
        frames += MakeFrame(i);
    }

    const double processCpuBefore = CpuSeconds(RUSAGE_SELF);
    const double senderCpuBefore = CpuSeconds(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int i = 0; i < FrameCount; ++i) {
        const std::string_view frame =
            std::string_view(frames).substr(static_cast<std::size_t>(i) * FrameSize, FrameSize);
        if (sender == Sender::ByteByByte) {
            for (const char c : frame) {
                link.PutByte(static_cast<std::uint8_t>(c));
            }
        } else {
            link.PutText(frame);
        }
        std::array<std::uint8_t, ReplySize> reply{};
        if (link.GetBytes(reply.data(), ReplySize) != ReplySize) {
            break;
        }
        ++answered;
    }
    const auto stop = std::chrono::steady_clock::now();
    figures.senderCpuSeconds = CpuSeconds(RUSAGE_THREAD) - senderCpuBefore;
    figures.processCpuSeconds = CpuSeconds(RUSAGE_SELF) - processCpuBefore;
    figures.wallSeconds = std::chrono::duration<double>(stop - start).count();
    figures.complete = answered == FrameCount;
    boxSide.join();
    if (!figures.complete) {
        std::fprintf(stderr, "link_bench: the box answered %d of %d frames\n", answered,
                     FrameCount);
    }
    return figures;
}

void Print(const char* name, const Figures& f) {
    const double megabytes = static_cast<double>(FrameCount) * FrameSize / 1e6;
    std::printf("%-22s %7.2f MB/s  wall %6.3f s  CPU %6.3f s (process)  %6.3f s (sender)\n", name,
                megabytes / f.wallSeconds, f.wallSeconds, f.processCpuSeconds, f.senderCpuSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);

    std::printf(
        "%d frames of %d bytes (%.2f MB), each answered with %d bytes, over a "
        "pseudo-terminal pair\n",
        FrameCount, FrameSize, static_cast<double>(FrameCount) * FrameSize / 1e6, ReplySize);
    const Figures byByte = Transfer(Sender::ByteByByte);
    const Figures byFrame = Transfer(Sender::WholeFrame);
    if (!byByte.complete || !byFrame.complete) {
        return 1;
    }
    Print("PutByte per byte", byByte);
    Print("PutText per frame", byFrame);
    std::printf("PutByte / PutText: wall x%.2f, sender CPU x%.2f\n",
                byByte.wallSeconds / byFrame.wallSeconds,
                byByte.senderCpuSeconds / byFrame.senderCpuSeconds);

    // For scale: the same frames on a real line at the link's speed, 10 bit times a byte.
    const double lineSeconds =
        static_cast<double>(FrameCount) * (FrameSize + ReplySize) * 10 / serial::BaudRate;
    std::printf(
        "on a line at %d baud 8N1 the same frames and replies take %.1f s; the "
        "PutByte run above took %.2f%% of that\n",
        serial::BaudRate, lineSeconds, 100 * byByte.wallSeconds / lineSeconds);
    return 0;
}
