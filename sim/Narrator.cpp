/*
 * Turns what a BoxModel has done into lines on standard error. Tell compares the box's greeting
 * count, frame count, accepted blocks and phase with the values it kept from its previous call,
 * logs each difference, then keeps the new values, so every change is told once however often it
 * is called. Summarise reports the totals once at the end and can save the image.
 */
#include "sim/Narrator.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "sim/SimLog.h"

namespace sim {

namespace {

constexpr std::size_t BlockSize = 1024;

// Zero-pads to the given number of uppercase hex digits; eight digits of a 32-bit value fit the
// buffer with its terminator.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

}  // namespace

void Narrator::Tell() {
    using Phase = BoxModel::Phase;
    // Greetings handled since the previous call are judged by the box's state now, so several
    // greetings seen in one round are all told with the same outcome.
    while (greetings_ < box_.Greetings()) {
        const std::string which = "greeting " + std::to_string(++greetings_);
        if (box_.CurrentPhase() == Phase::Greeting) {
            Log(which + " not answered");
        } else if (box_.SupervisorGreeted()) {
            Log(which + " (supervisor) answered");
        } else {
            const auto& id = box_.Config().Identity;
            Log(which + " answered with the identity record: OUI " + IdentityOui() + ", model '" +
                id.Model + "', hardware " + Version(id.HwMajor, id.HwMinor) + ", software " +
                Version(id.SwMajor, id.SwMinor));
        }
    }
    // Only whole blocks count: 3000 received bytes are 2 accepted blocks.
    const int accepted = static_cast<int>(box_.ReceivedImage().size() / BlockSize);
    // More new frames than newly accepted blocks means a frame was refused. For example, frames
    // going from 5 to 7 while accepted blocks go from 4 to 5 gives one line naming block 5, the
    // block (from 0) still awaited. Several refusals in one round still give a single line.
    if (box_.FramesReceived() - frames_ > accepted - accepted_) {
        Log("block " + std::to_string(accepted) + ": error reply");
    }
    frames_ = box_.FramesReceived();
    accepted_ = accepted;

    const Phase was = phase_;
    phase_ = box_.CurrentPhase();
    // Phases are told only on a change, and the message depends on the phase left: Counts is
    // announced only when entered from Start.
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
            // Going from Counts straight to Total skips Frames, so the block count is told here
            // instead.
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

std::string Narrator::IdentityOui() const {
    std::string oui;
    // Each OUI byte becomes two hex digits: {0x00, 0x1A, 0x2B} gives "001A2B".
    for (auto b : box_.Config().Identity.Oui) {
        oui += Hex(b, 2);
    }
    return oui;
}

std::string Narrator::Version(int major, int minor) {
    // Minor 5 gives "1.05" and 12 gives "1.12". A minor above 99, such as 123, gives "1.123".
    return std::to_string(major) + "." + std::to_string(minor / 10) + std::to_string(minor % 10);
}

void Summarise(const BoxModel& box, const std::string& saveImage) {
    const auto& image = box.ReceivedImage();
    std::uint32_t sum = 0;
    // The sum wraps modulo 2^32, which matches the eight hex digits it is shown with.
    for (auto b : image) {
        sum += b;
    }
    Log("received " + std::to_string(image.size() / BlockSize) + " blocks (" +
        std::to_string(image.size()) + " bytes, byte sum " + Hex(sum, 8) + ") in " +
        std::to_string(box.FramesReceived()) + " frames, " + std::to_string(box.ResendRequests()) +
        " resend requests");
    // The file is truncated first. A failure to open or write it is only logged, so the exit
    // status is unaffected.
    if (!saveImage.empty()) {
        std::ofstream out(saveImage, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        if (!out) {
            Log("cannot write " + saveImage);
        }
    }
}

}  // namespace sim
