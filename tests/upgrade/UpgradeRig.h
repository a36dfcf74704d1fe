#pragma once

// A whole upgrade on a virtual clock: the upgrade logic, the box model behind a virtual link, a
// display that records what the technician would see, and a package folder on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "link/LinkConstants.h"
#include "sim/BoxModel.h"
#include "sim/VirtualLink.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"
#include "tests/support/RecordingDisplay.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

namespace rig {

inline constexpr sim::Micros Millis = 1000;
inline constexpr sim::Micros ReceiveWindow = serial::ReceiveWindow.count() * Millis;
inline constexpr sim::Micros FlashByteWait = upgrade::FlashByteWaitMs * Millis;

// The longest a run can take on the tool's own waits, whatever the box does, for an image of
// `blocks` blocks and `ticks` greeting ticks (the last of them acknowledged). Every receive of one
// byte waits at most one receive window, and the logic makes a bounded number of them:
//
//   ticks x (tick interval + 5 windows)           greeting and acknowledgement
//   + 17 windows                                  identity record
//   + blocks x 17 x 3 windows                     a frame and its 3-byte reply, sent at most
//                                                 once plus 16 times again
//   + (blocks / 11) windows                       sync digits
//   + (2 + 18 + 4 + 19) windows                   download and RAM image reports
//   + (4 + ceil(blocks / 4) + 1) x flash byte wait    the flash stretch, each byte awaited 10 s
//   + (2 + 21) windows                            the rest of the flash image report
//
// A box that falls silent ends the transfer far sooner (5 silent frames, or 1 right after an
// error reply); the bound is for a box that answers each byte just before the window closes.
// On a real port, add the time the bytes take on the line (about 89 ms a frame), and up to the
// 500 ms send limit for each hand-over to a device that stops taking bytes.
inline sim::Micros WorstCaseRunTime(int blocks, int ticks) {
    using namespace upgrade;
    constexpr int AcknowledgementBytes = 5;
    constexpr int IdentityBytes = IdentityRecordLength;
    constexpr int PlainReportBytes = DownloadLeadLength + DownloadReportLength + RamLeadLength +
                                     RamReportLength + (FlashImageLeadLength - 1) +
                                     FlashImageReportLength;
    constexpr int FlashLeadBytes = FlashLeadLength;
    const int flashSteps = (blocks + BlocksPerFlashStep - 1) / BlocksPerFlashStep;
    const sim::Micros windows = sim::Micros{ticks} * AcknowledgementBytes + IdentityBytes +
                                sim::Micros{blocks} * (1 + MaxResends) * FrameReplyLength +
                                blocks / BlocksPerSyncDigit + PlainReportBytes;
    return sim::Micros{ticks} * TickIntervalMs * Millis + windows * ReceiveWindow +
           sim::Micros{FlashLeadBytes + flashSteps + 1} * FlashByteWait;
}

// The recording display on the virtual clock: letting the window's events run takes the link's
// event loop a step, and each log line notes the bytes on the wire so far.
class RecordingDisplay : public support::RecordingDisplay {
public:
    explicit RecordingDisplay(sim::VirtualLink& link)
        : support::RecordingDisplay(
              [this, &link] {
                  // Repainting and key presses take time on a real window, and the drain may
                  // fall due.
                  if (pumpTime > 0) {
                      link.RunEventLoop(pumpTime);
                  } else {
                      link.ProcessEvents();
                  }
              },
              [&link] { return link.Sent().size(); }) {}

    sim::Micros pumpTime = 0;
};

using support::FakeTimer;
using support::PackageFolder;

// Image bytes that differ from block to block, so a block sent from the wrong offset shows.
inline std::vector<std::uint8_t> PatternImage(std::size_t length, unsigned seed = 7) {
    const std::string bytes = support::DrawnImage(length, seed);
    return {bytes.begin(), bytes.end()};
}

// A descriptor for the model box's default identity, one software version newer than it.
inline const std::string DefaultDescriptor{support::DemoDescriptor};

// 25 blocks after the head area, the last one 300 bytes short.
inline constexpr std::size_t DefaultImageLength = 65536 + 25 * 1024 - 300;

struct Rig {
    explicit Rig(sim::BoxConfig config = {}, std::u32string accessSequence = U"",
                 bool deviceOpens = true)
        : box(std::move(config)),
          link(box, deviceOpens),
          display(link),
          upgrader(link, display, timer, folder.Path(), std::move(accessSequence)) {
        folder.WriteDescriptor(DefaultDescriptor);
        SetImage(PatternImage(DefaultImageLength));
    }

    void SetImage(std::vector<std::uint8_t> bytes) {
        image = std::move(bytes);
        folder.WriteImage(std::string(image.begin(), image.end()));
    }

    // Lets the event loop run and the tick fire until the window closes, the tick stops, or
    // maxTicks ticks have run.
    int RunTicks(int maxTicks = 20) {
        int ticks = 0;
        while (ticks < maxTicks && timer.interval > 0 && !display.closed) {
            link.RunEventLoop(sim::Micros{timer.interval} * 1000);
            upgrader.GreetingTick();
            ++ticks;
        }
        return ticks;
    }

    // Start-up, then ticks until the upgrade has ended.
    void RunUpgrade() {
        upgrader.Start();
        RunTicks();
    }

    // What the box should have received in a normal upgrade: the image after its head area,
    // padded with zeros to whole blocks.
    std::vector<std::uint8_t> ExpectedImage(std::size_t from = 65536) const {
        std::vector<std::uint8_t> expected(image.begin() + static_cast<long>(from), image.end());
        expected.resize((expected.size() + 1023) / 1024 * 1024, 0);
        return expected;
    }

    PackageFolder folder;
    std::vector<std::uint8_t> image;
    sim::BoxModel box;
    sim::VirtualLink link;
    RecordingDisplay display;
    FakeTimer timer;
    upgrade::Upgrader upgrader;
};

}  // namespace rig
