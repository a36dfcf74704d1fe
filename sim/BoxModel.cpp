// The box's side of an upgrade.
//
//   greeting     0x1F "PC___"  ->  acknowledgement, identity record (17 bytes)
//                0x1F "SUPER"  ->  acknowledgement only
//   start        "ok"                     (normal mode only)
//   counts       lo hi                    BlockCount = hi * 256 + lo
//   frames       1024 data bytes, S       ->  "OK." | "er."; after "er." the tool sends 'A'
//                                             and the same frame again
//                                         ->  a sync digit after every eleventh accepted frame
//   total        T                        sum of the accepted frames' S, modulo 256
//   reports      lead, download report, lead, RAM image report, lead,
//                one marker per flash step of 4 blocks, lead, flash image report

#include "sim/BoxModel.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace sim {

namespace {

constexpr std::uint8_t GreetingStart = 0x1F;
constexpr std::string_view NormalGreeting = "PC___";
constexpr std::string_view SupervisorGreeting = "SUPER";
constexpr std::size_t GreetingLength = 1 + NormalGreeting.size();
constexpr std::string_view StartWord = "ok";
constexpr int CountBytes = 2;

constexpr std::size_t BlockSize = 1024;
constexpr std::size_t FrameSize = BlockSize + 1;  // data and checksum
constexpr std::string_view ErrorReply = "er.";
constexpr std::uint8_t ResendRequest = 'A';
constexpr int FramesPerSyncDigit = 11;
constexpr std::string_view SyncDigits = "1234567890";

constexpr std::size_t ModelLength = 8;
constexpr int BlocksPerFlashStep = 4;
constexpr char FlashGood = '@';
constexpr char FlashBad = '!';

constexpr std::string_view DownloadGood = "CRC OK. : DownLoad";
constexpr std::string_view DownloadBad = "CRC ER. : DownLoad";
constexpr std::string_view RamGood = "CRC OK. : Ram Image";
constexpr std::string_view RamBad = "CRC ER. : Ram Image";
constexpr std::string_view FlashImageGood = "CRC OK. : Flash image";
constexpr std::string_view FlashImageBad = "CRC ER. : Flash image";

std::uint8_t Sum(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    return sum;
}

std::string IdentityRecord(const BoxIdentity& id) {
    std::string record;
    record.append(id.Oui.begin(), id.Oui.end());
    record.append(id.Gap.begin(), id.Gap.end());
    std::string model = id.Model.substr(0, ModelLength);
    model.resize(ModelLength, ' ');
    record += model;
    for (std::uint8_t b : {id.HwMajor, id.HwMinor, id.SwMajor, id.SwMinor}) {
        record.push_back(static_cast<char>(b));
    }
    return record;
}

}  // namespace

BoxModel::BoxModel(BoxConfig config)
    : config_(std::move(config)),
      toolLine_(config_.LineBaud),
      boxLine_(config_.LineBaud),
      greetingsToIgnore_(config_.GreetingsIgnored),
      errorRepliesLeft_(config_.ErrorReplies),
      noise_(config_.Noise.Seed),
      toBoxSinceFlip_(FrameSize) {
    frame_.reserve(FrameSize);
}

bool BoxModel::Chance(double rate) {
    return rate > 0 && std::uniform_real_distribution<double>(0, 1)(noise_) < rate;
}

std::uint8_t BoxModel::FlipSomeBits(std::uint8_t byte) {
    ++bytesSpoilt_;
    const auto mask = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(noise_));
    return static_cast<std::uint8_t>(byte ^ mask);
}

std::optional<Output> BoxModel::PeekOutput() const {
    if (out_.empty()) {
        return std::nullopt;
    }
    return out_.front();
}

void BoxModel::PopOutput() {
    if (out_.empty()) {
        return;
    }
    out_.pop_front();
    // The box has finished once the last byte of its reports is out.
    if (out_.empty() && phase_ == Phase::Reporting) {
        phase_ = afterReports_;
    }
}

void BoxModel::Send(std::string_view bytes, Micros earliestStart) {
    for (char c : bytes) {
        if (config_.SilentAfterBytes >= 0 && bytesSent_ >= config_.SilentAfterBytes) {
            break;
        }
        ++bytesSent_;
        SendByte(static_cast<std::uint8_t>(c), earliestStart);
    }
}

void BoxModel::SendByte(std::uint8_t byte, Micros earliestStart) {
    const LineNoise& noise = config_.Noise;
    if (Chance(noise.GarbageToTool)) {
        const int burst = std::uniform_int_distribution<int>(1, 3)(noise_);
        for (int i = 0; i < burst; ++i) {
            out_.push_back(
                Output{boxLine_.Carry(earliestStart), static_cast<std::uint8_t>(noise_())});
            ++bytesSpoilt_;
        }
    }
    if (Chance(noise.DropToTool)) {
        // The byte takes its time on the line and never arrives.
        ++bytesSpoilt_;
        boxLine_.Carry(earliestStart);
        return;
    }
    if (Chance(noise.FlipToTool)) {
        byte = FlipSomeBits(byte);
    }
    out_.push_back(Output{boxLine_.Carry(earliestStart), byte});
}

void BoxModel::Receive(std::uint8_t byte, Micros handedAt) {
    // The tool's line carries one byte after another: a byte handed over while the line is
    // still busy arrives only after the bytes before it.
    const Micros arrived = toolLine_.Carry(handedAt);
    if (++toBoxSinceFlip_ > static_cast<std::int64_t>(FrameSize) &&
        Chance(config_.Noise.FlipToBox)) {
        byte = FlipSomeBits(byte);
        toBoxSinceFlip_ = 0;
    }

    switch (phase_) {
        case Phase::Greeting:
            ScanGreeting(byte, arrived);
            break;
        case Phase::Start:
            if (byte == static_cast<std::uint8_t>(StartWord[startMatched_])) {
                if (++startMatched_ == StartWord.size()) {
                    phase_ = Phase::Counts;
                }
            } else {
                // Not the start word: the tool refused the box or went away. The box goes back
                // to waiting for a greeting, so that the next run of a tool finds it again; the
                // byte may already be the start of that greeting.
                phase_ = Phase::Greeting;
                ScanGreeting(byte, arrived);
            }
            break;
        case Phase::Counts:
            if (countBytes_++ == 0) {
                blockCount_ = byte;
            } else {
                blockCount_ += byte * 256;
                phase_ = blockCount_ == 0 ? Phase::Total : Phase::Frames;
            }
            break;
        case Phase::Frames:
            TakeFrameByte(byte, arrived);
            break;
        case Phase::Total:
            totalMatched_ = byte == checksumTotal_;
            ScheduleReports(arrived);
            break;
        case Phase::Reporting:
        case Phase::Done:
        case Phase::Stopped:
            // The box is busy with its reports or has finished: it no longer listens.
            break;
    }
}

std::int64_t BoxModel::BytesBeforeAnswer() const {
    switch (phase_) {
        case Phase::Frames:
            return awaitingResend_ ? 1 : static_cast<std::int64_t>(FrameSize - frame_.size());
        case Phase::Reporting:
        case Phase::Done:
        case Phase::Stopped:
            // The box no longer listens.
            return NotListening;
        default:
            return 1;
    }
}

void BoxModel::ScanGreeting(std::uint8_t byte, Micros arrived) {
    // A sliding window over the last six bytes: a stray byte, or a greeting cut short, never
    // keeps the box from recognising the next whole greeting.
    greetingWindow_.push_back(static_cast<char>(byte));
    if (greetingWindow_.size() > GreetingLength) {
        greetingWindow_.erase(0, greetingWindow_.size() - GreetingLength);
    }
    if (greetingWindow_.size() < GreetingLength ||
        static_cast<std::uint8_t>(greetingWindow_[0]) != GreetingStart) {
        return;
    }
    const std::string_view word = std::string_view(greetingWindow_).substr(1);
    const bool normal = word == NormalGreeting;
    const bool supervisor = word == SupervisorGreeting;
    if (!normal && !supervisor) {
        return;
    }
    greetingWindow_.clear();
    ++greetings_;
    if (greetingsToIgnore_ > 0) {
        --greetingsToIgnore_;  // still booting
        return;
    }
    if (supervisor && !config_.AnswersSupervisor) {
        return;
    }

    const Micros replyAt = arrived + config_.ReplyDelay;
    Send(config_.Acknowledgement, replyAt);
    startMatched_ = 0;
    countBytes_ = 0;
    if (supervisor) {
        supervisor_ = true;
        phase_ = Phase::Counts;
    } else {
        supervisor_ = false;
        Send(IdentityRecord(config_.Identity), replyAt);
        phase_ = Phase::Start;
    }
}

void BoxModel::TakeFrameByte(std::uint8_t byte, Micros arrived) {
    if (awaitingResend_) {
        if (byte != ResendRequest) {
            // The box asked for the frame again and got something else: it cannot tell where a
            // frame would begin any more, so it gives up rather than store a shifted block.
            phase_ = Phase::Stopped;
            return;
        }
        awaitingResend_ = false;
        ++resendRequests_;
        return;
    }
    frame_.push_back(byte);
    if (frame_.size() == FrameSize) {
        AnswerFrame(arrived);
        frame_.clear();
    }
}

void BoxModel::AnswerFrame(Micros arrived) {
    ++framesReceived_;
    const int block = static_cast<int>(image_.size() / BlockSize);
    const std::uint8_t checksum = frame_[BlockSize];
    const bool silent = SilentBy(block, framesReceived_ - 1);
    const Micros replyAt = arrived + config_.ReplyDelay;

    if (!silent) {
        bool refuse = Sum(frame_.data(), BlockSize) != checksum;
        if (!refuse) {
            auto it = errorRepliesLeft_.find(block);
            if (it != errorRepliesLeft_.end() && it->second > 0) {
                --it->second;
                refuse = true;
            }
        }
        if (refuse) {
            Send(ErrorReply, replyAt);
            awaitingResend_ = true;
            return;
        }
    }

    // A silent box cannot ask for a frame again, so it takes every frame as it comes.
    image_.insert(image_.end(), frame_.begin(), frame_.begin() + BlockSize);
    checksumTotal_ = static_cast<std::uint8_t>(checksumTotal_ + checksum);
    if (!silent) {
        Send(config_.FrameAccept, replyAt);
        if (++acceptedSinceSync_ == FramesPerSyncDigit) {
            acceptedSinceSync_ = 0;
            ++syncDigitsSent_;
            std::size_t digit = static_cast<std::size_t>(syncDigitsSent_ - 1) % SyncDigits.size();
            if (syncDigitsSent_ == config_.WrongSyncDigit) {
                // The box counted one block too many: it sends the digit after the right one.
                digit = (digit + 1) % SyncDigits.size();
            }
            Send(SyncDigits.substr(digit, 1), replyAt);
        }
    }
    if (static_cast<int>(image_.size() / BlockSize) == blockCount_) {
        phase_ = Phase::Total;
    }
}

bool BoxModel::SilentBy(int block, int frame) const {
    return (config_.SilentFromBlock >= 0 && block >= config_.SilentFromBlock) ||
           (config_.SilentFromFrame >= 0 && frame >= config_.SilentFromFrame);
}

void BoxModel::ScheduleReports(Micros arrived) {
    // The total comes where the next frame would: a box silent from there on reports nothing.
    if (SilentBy(blockCount_, framesReceived_)) {
        phase_ = Phase::Stopped;
        return;
    }
    const auto report = [this](std::string_view text) {
        if (!config_.ShiftReports) {
            return std::string(text);
        }
        return std::string(text.substr(1)) + ' ';
    };

    phase_ = Phase::Reporting;
    afterReports_ = Phase::Stopped;
    Send(config_.DownloadLead + report(totalMatched_ ? DownloadGood : DownloadBad),
         arrived + config_.ReplyDelay);
    if (!totalMatched_) {
        return;
    }
    Send(config_.RamLead + report(config_.BadRamImage ? RamBad : RamGood), 0);
    if (config_.BadRamImage) {
        return;
    }
    Send(config_.FlashLead, 0);

    // Each flash step takes its time; its marker arrives when the step is over.
    const Micros flashStart = boxLine_.Free();
    const int steps = (blockCount_ + BlocksPerFlashStep - 1) / BlocksPerFlashStep;
    for (int step = 1; step <= steps; ++step) {
        if (step == config_.FlashSilentFromStep) {
            return;
        }
        const char marker = config_.FlashErrorSteps.count(step) != 0 ? FlashBad : FlashGood;
        Send(std::string_view(&marker, 1),
             flashStart + step * config_.FlashStepTime - LineTime(config_.LineBaud, 1));
    }
    Send(config_.FlashImageLead + report(config_.BadFlashImage ? FlashImageBad : FlashImageGood),
         0);
    afterReports_ = Phase::Done;
}

}  // namespace sim
