#pragma once

// A whole upgrade on a virtual clock: the upgrade logic, the box model behind a virtual link, a
// display that records what the technician would see, and a package folder on disk.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "link/LinkConstants.h"
#include "sim/BoxModel.h"
#include "sim/VirtualLink.h"
#include "upgrade/OperatorDisplay.h"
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

class RecordingDisplay : public OperatorDisplay {
public:
    explicit RecordingDisplay(sim::VirtualLink& link) : link_(link) {}

    void AddLogLine(const std::string& text) override {
        log.push_back(text);
        sentWhenLogged.push_back(link_.Sent().size());
    }
    void SetSizeLabel(const std::string& text) override { sizeLabels.push_back(text); }
    void SetDownloadProgress(int percent) override { download.push_back(percent); }
    void SetFlashProgress(int percent) override { flash.push_back(percent); }
    void SetAnimation(bool on) override { animation.push_back(on); }
    void ShowNotice(const std::string& text) override { notices.push_back(text); }
    void CloseWindow() override { closed = true; }
    void PumpEvents() override {
        ++pumps;
        // Repainting and key presses take time on a real window, and the drain may fall due.
        if (pumpTime > 0) {
            link_.RunEventLoop(pumpTime);
        } else {
            link_.ProcessEvents();
        }
        if (onPump) {
            onPump();
        }
    }

    std::vector<std::string> log;
    std::vector<std::size_t> sentWhenLogged;  // bytes on the wire when each line was logged
    std::vector<std::string> notices;
    std::vector<std::string> sizeLabels;
    std::vector<int> download;
    std::vector<int> flash;
    std::vector<bool> animation;
    bool closed = false;
    int pumps = 0;
    sim::Micros pumpTime = 0;
    std::function<void()> onPump;

private:
    sim::VirtualLink& link_;
};

class FakeTimer : public TickTimer {
public:
    void SetInterval(int milliseconds) override { interval = milliseconds; }
    int Interval() const override { return interval; }
    int interval = 0;
};

// Image bytes that differ from block to block, so a block sent from the wrong offset shows.
inline std::vector<std::uint8_t> PatternImage(std::size_t length, unsigned seed = 7) {
    std::vector<std::uint8_t> bytes(length);
    std::mt19937 random(seed);
    // Four bytes from each draw: the seeded fault runs make many images.
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 4 == 0) {
            word = random();
        }
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * (i % 4)));
    }
    return bytes;
}

// A descriptor for the model box's default identity, one software version newer than it.
inline const std::string DefaultDescriptor = "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n";

class PackageFolder {
public:
    PackageFolder() {
        static int counter = 0;
        path_ =
            std::filesystem::temp_directory_path() /
            ("stb-upgrade-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~PackageFolder() { std::filesystem::remove_all(path_); }
    PackageFolder(const PackageFolder&) = delete;
    PackageFolder& operator=(const PackageFolder&) = delete;

    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    void WriteImage(const std::vector<std::uint8_t>& bytes) const {
        Write("rom.bin", std::string(bytes.begin(), bytes.end()));
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// 25 blocks after the head area, the last one 300 bytes short.
inline constexpr std::size_t DefaultImageLength = 65536 + 25 * 1024 - 300;

struct Rig {
    explicit Rig(sim::BoxConfig config = {}, std::u32string accessSequence = U"",
                 bool deviceOpens = true)
        : box(std::move(config)),
          link(box, deviceOpens),
          display(link),
          upgrader(link, display, timer, folder.Path(), std::move(accessSequence)) {
        folder.Write("install.inc", DefaultDescriptor);
        image = PatternImage(DefaultImageLength);
        folder.WriteImage(image);
    }

    void SetImage(std::vector<std::uint8_t> bytes) {
        image = std::move(bytes);
        folder.WriteImage(image);
    }

    // Lets the event loop run and the tick fire until the window closes, the tick stops, or
    // maxTicks ticks have run.
    int RunTicks(int maxTicks = 20) {
        int ticks = 0;
        while (ticks < maxTicks && timer.interval > 0 && !display.closed) {
            link.RunEventLoop(sim::Micros{timer.interval} * 1000);
            upgrader.Timer1Timer();
            ++ticks;
        }
        return ticks;
    }

    // Start-up, then ticks until the upgrade has ended.
    void RunUpgrade() {
        upgrader.FormCreate();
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
