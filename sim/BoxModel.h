#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The box's side of the serial conversation, as a state machine: bytes in, timed bytes out.
//
//   tool -> box   0x1F "PC___"                      greeting (0x1F "SUPER" in supervisor mode)
//   box -> tool   2 bytes, "ACK"                    acknowledgement
//   box -> tool   OUI(3) gap(2) model(8) hw(2) sw(2)  identity record, normal mode only
//   tool -> box   "ok" lo hi                        upgrade start ("ok" only in normal mode)
//   tool -> box   1024 data bytes, checksum         one frame per block
//   box -> tool   3 bytes ("er." asks for 'A' and the same frame again)
//   box -> tool   one digit of "1234567890" after every eleventh accepted frame
//   tool -> box   total checksum
//   box -> tool   download report, RAM image report, 4 bytes, one marker per flash step
//                 (4 blocks), flash image report
//
// The model keeps its own copies of the protocol's numbers and texts on purpose, and never
// includes the tool's: an independent box catches a wrong constant in the tool.
//
// Time is in microseconds on a clock the caller owns: the model is told when each byte was
// handed to the line and says when each of its own bytes has fully arrived at the tool.
namespace sim {

using Micros = std::int64_t;

// A line carries 10 bits a byte (start bit, 8 data bits, stop bit).
inline constexpr int BitsPerByte = 10;
inline constexpr Micros MicrosPerSecond = 1'000'000;

// How long a line of this many baud takes for `bytes` bytes one after another, rounded up to
// whole microseconds; 0 baud is an instant line.
constexpr Micros LineTime(int baud, std::int64_t bytes) {
    if (baud <= 0) {
        return 0;
    }
    return (bytes * BitsPerByte * MicrosPerSecond + baud - 1) / baud;
}

// One direction of a line: bytes arrive one after another, each ten bit times after the one
// before or after its own hand-over, whichever is later. Times of a run of bytes are counted
// from the run's start, so that rounding to microseconds never adds up over a run.
class LineClock {
public:
    explicit LineClock(int baud) : baud_(baud) {}

    // Carries a byte handed over at the given moment; returns when it has fully arrived.
    Micros Carry(Micros handedAt) {
        if (handedAt > free_) {
            runStart_ = handedAt;
            runBytes_ = 0;
        }
        ++runBytes_;
        free_ = std::max(free_, runStart_ + LineTime(baud_, runBytes_));
        return free_;
    }

    // When the count-th of further bytes, all handed over at the given moment, would have fully
    // arrived; the line is left as it is.
    Micros ArrivalOf(std::int64_t count, Micros handedAt) const {
        if (handedAt > free_) {
            return handedAt + LineTime(baud_, count);
        }
        return std::max(free_, runStart_ + LineTime(baud_, runBytes_ + count));
    }

    // When the last byte carried has fully arrived.
    Micros Free() const { return free_; }

private:
    int baud_;
    Micros runStart_ = 0;
    std::int64_t runBytes_ = 0;
    Micros free_ = 0;
};

struct BoxIdentity {
    std::array<std::uint8_t, 3> Oui{0x00, 0x1A, 0x2B};
    std::array<std::uint8_t, 2> Gap{0x00, 0x00};
    std::string Model = "NLX-1000";  // sent as its first 8 bytes, padded with blanks
    std::uint8_t HwMajor = 1, HwMinor = 2;
    std::uint8_t SwMajor = 1, SwMinor = 5;
};

// A poor line between the tool and the box, driven by a seeded random generator so that a run can
// be repeated exactly. Each rate is a chance per byte; all 0 leaves the line perfect and draws
// nothing from the generator.
struct LineNoise {
    unsigned Seed = 0;
    // A byte from the tool arrives with some of its bits flipped. The flips are at least a frame
    // apart, so that the box's block checksum can always see them.
    double FlipToBox = 0;
    // A byte from the box arrives with some of its bits flipped, is lost, or comes after a burst
    // of garbage of one to three bytes.
    double FlipToTool = 0;
    double DropToTool = 0;
    double GarbageToTool = 0;
};

struct BoxConfig {
    BoxIdentity Identity;

    // The speed of the box's line, 8N1, in both directions; 0 makes the line instant.
    int LineBaud = 115200;
    // How long the box thinks before it answers anything.
    Micros ReplyDelay = 500;

    // What it answers to a greeting, and how many greetings it misses while it boots.
    std::string Acknowledgement = "\r\nACK";
    int GreetingsIgnored = 0;
    bool AnswersSupervisor = true;

    // Reply to an accepted frame.
    std::string FrameAccept = "OK.";

    // Faults of the transfer.
    std::map<int, int> ErrorReplies;  // block index -> error replies before it is accepted
    int SilentFromBlock = -1;         // from this block on the box answers no frame at all
    int SilentFromFrame = -1;  // the same from this frame on, counted from 0, resends included
    int WrongSyncDigit = -1;   // the n-th sync digit (1-based) is wrong

    // Reports. A report whose check fails is sent with "ER." in place of "OK.".
    std::string DownloadLead = "\r\n";      // 2 bytes before the download report
    std::string RamLead = "\r\n\r\n";       // 4 bytes before the RAM image report
    std::string FlashLead = "\r\n\r\n";     // 4 bytes before the first flash marker
    std::string FlashImageLead = "\r\n\r";  // 3 bytes before the flash image report
    bool BadRamImage = false;
    bool BadFlashImage = false;
    bool ShiftReports = false;  // each report loses its first letter and gains a trailing blank

    // Flash writing.
    Micros FlashStepTime = 2000;    // per step of 4 blocks
    std::set<int> FlashErrorSteps;  // 1-based steps whose marker is '!' instead of '@'
    int FlashSilentFromStep = -1;   // the box stops before this 1-based step

    // The box sends nothing more once it has sent this many bytes, all told.
    int SilentAfterBytes = -1;

    LineNoise Noise;
};

// What BytesBeforeAnswer says of a box that no longer listens.
inline constexpr std::int64_t NotListening = std::numeric_limits<std::int64_t>::max();

// One byte from the box and the moment it has fully arrived at the tool.
struct Output {
    Micros At = 0;
    std::uint8_t Byte = 0;
};

class BoxModel {
public:
    explicit BoxModel(BoxConfig config = {});

    // A byte from the tool, handed to the line at the given time.
    void Receive(std::uint8_t byte, Micros handedAt);

    // When the count-th of further bytes from the tool, handed to the line at the given time,
    // will have arrived at the box.
    Micros ArrivalOf(std::int64_t count, Micros handedAt) const {
        return toolLine_.ArrivalOf(count, handedAt);
    }
    // How many more bytes from the tool the box takes before it may answer something: the rest
    // of a frame, or one byte where any byte may complete what the box waits for; NotListening
    // once the box takes no more. Bytes in between change nothing the tool can see, so they may
    // be handed over together.
    std::int64_t BytesBeforeAnswer() const;

    // The box's next byte, if it has one scheduled; outputs come in order of time.
    std::optional<Output> PeekOutput() const;
    void PopOutput();

    // What the box has seen.
    enum class Phase { Greeting, Start, Counts, Frames, Total, Reporting, Done, Stopped };
    Phase CurrentPhase() const { return phase_; }
    bool SupervisorGreeted() const { return supervisor_; }
    int Greetings() const { return greetings_; }
    int BlockCount() const { return blockCount_; }          // from the count bytes
    int FramesReceived() const { return framesReceived_; }  // resends included
    int ResendRequests() const { return resendRequests_; }
    bool TotalChecksumMatched() const { return totalMatched_; }
    // The data of every accepted frame, in order, padding included.
    const std::vector<std::uint8_t>& ReceivedImage() const { return image_; }

    const BoxConfig& Config() const { return config_; }

    // How many sync digits the box has sent so far.
    int SyncDigitsSent() const { return syncDigitsSent_; }
    // How many bytes the box has put on its line so far, silenced ones not counted.
    int BytesSent() const { return bytesSent_; }
    // How many bytes the line has spoilt so far, in both directions.
    int BytesSpoilt() const { return bytesSpoilt_; }

private:
    void ScanGreeting(std::uint8_t byte, Micros arrived);
    void TakeFrameByte(std::uint8_t byte, Micros arrived);
    void AnswerFrame(Micros arrived);
    void ScheduleReports(Micros arrived);
    // Whether the box has fallen silent by the given block, or the given frame.
    bool SilentBy(int block, int frame) const;
    // Puts bytes on the box's line, the first starting no earlier than the given moment.
    void Send(std::string_view bytes, Micros earliestStart);
    // Puts one byte on the box's line, no earlier than the given moment, as the line delivers it.
    void SendByte(std::uint8_t byte, Micros earliestStart);
    // Whether the next byte in a direction suffers a fault of the given rate.
    bool Chance(double rate);
    std::uint8_t FlipSomeBits(std::uint8_t byte);

    BoxConfig config_;
    LineClock toolLine_;  // the tool's bytes on their way to the box
    LineClock boxLine_;   // the box's bytes on their way to the tool
    Phase phase_ = Phase::Greeting;
    bool supervisor_ = false;
    int greetings_ = 0;
    int blockCount_ = 0;
    int framesReceived_ = 0;
    int resendRequests_ = 0;
    bool totalMatched_ = false;
    std::vector<std::uint8_t> image_;
    std::deque<Output> out_;

    std::string greetingWindow_;  // the last six bytes seen while waiting for a greeting
    int greetingsToIgnore_ = 0;
    std::size_t startMatched_ = 0;  // bytes of "ok" seen
    int countBytes_ = 0;
    std::vector<std::uint8_t> frame_;
    bool awaitingResend_ = false;
    std::map<int, int> errorRepliesLeft_;
    int acceptedSinceSync_ = 0;
    int syncDigitsSent_ = 0;
    std::uint8_t checksumTotal_ = 0;    // sum of the accepted frames' checksums
    Phase afterReports_ = Phase::Done;  // where the box ends up once its reports are out
    int bytesSent_ = 0;
    int bytesSpoilt_ = 0;
    std::mt19937 noise_;
    std::int64_t toBoxSinceFlip_ = 0;  // tool bytes since the last one flipped
};

}  // namespace sim
