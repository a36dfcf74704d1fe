// Start-up and the greeting tick.
//
//   tool -> box   0x1F "PC___"        every second ("SUPER" once the supervisor mode is on)
//   box -> tool   b1 b2 'A' 'C' 'K'   b1 must not be 0; b2 is not examined (often CR LF)
//
// The first acknowledgement stops the tick for good; the whole upgrade then runs inside that
// one tick.

#include <cstdio>

#include "package/Package.h"
#include "package/PackageConstants.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

using namespace upgrade;

namespace {

// Only a sequence of exactly this length can switch the run to the supervisor mode.
constexpr std::size_t AccessSequenceLength = 6;

}  // namespace

Upgrader::Upgrader(SerialLink& link, OperatorDisplay& display, TickTimer& timer,
                   std::filesystem::path packageFolder, std::u32string accessSequence)
    : link_(link),
      display_(display),
      timer_(timer),
      folder_(std::move(packageFolder)),
      settingSequence_(std::move(accessSequence)) {}

void Upgrader::FormCreate() {
    SupervisorMode = false;
    KeyIndex = 1;
    AccessSequence =
        settingSequence_.size() == AccessSequenceLength ? settingSequence_ : std::u32string{};

    // Without a port the run goes on, so the technician still sees the package being checked;
    // every greeting then simply goes unanswered.
    linkOpened_ = link_.OpenLink();
    if (!linkOpened_) {
        display_.ShowNotice("Error: could not connect.  Check COM port settings");
    }

    const package::Descriptor descriptor =
        package::ReadDescriptor(folder_ / package::DescriptorFileName);
    PackageOui = descriptor.Oui;
    ModelName = descriptor.ModelName;
    PackageHwVersion = descriptor.HwVersion;
    PackageSwVersion = descriptor.SwVersion;

    // An image the box cannot be given is refused here, before any byte goes to a box.
    const std::int64_t length = package::MeasureImage(folder_ / package::ImageFileName);
    package::CheckImageLength(length);
    ApplyGeometry(static_cast<std::int32_t>(length - package::HeadAreaSize));
    ShowSizeLabel(0);

    timer_.SetInterval(TickIntervalMs);
}

void Upgrader::Timer1Timer() {
    TickValues tick;
    // A lost port is named once; from then on the ticks go by quietly, as without a port.
    if (LinkLost()) {
        return;
    }

    link_.PutByte(GreetingLead);
    link_.PutText(SupervisorMode ? SupervisorGreeting : NormalGreeting);

    link_.GetByte(tick.reply);
    if (LinkLost() || tick.reply == 0) {
        return;
    }
    link_.GetByte(tick.reply);
    // A byte that does not arrive repeats the one before it, so a bare "ACK" reads as "KKK".
    for (std::size_t i = 0; i < Acknowledgement.size(); ++i) {
        link_.GetByte(tick.reply);
        tick.replyText += static_cast<char>(tick.reply);
    }
    if (LinkLost() || tick.replyText != Acknowledgement) {
        return;
    }

    timer_.SetInterval(0);
    upgradeStarted_ = true;
    if (SupervisorMode) {
        StartSupervisorUpgrade();
        return;
    }
    display_.AddLogLine("1. Check Machine");
    CheckMachine(tick);
}

void Upgrader::ApplyGeometry(std::int32_t byteCount) {
    const package::Geometry geometry = package::DeriveGeometry(byteCount);
    ImageSize = geometry.ImageSize;
    BlockCount = geometry.BlockCount;
    BlockCountLo = geometry.BlockCountLo;
    BlockCountHi = geometry.BlockCountHi;
}

void Upgrader::ShowSizeLabel(std::int32_t bytesSent) {
    char text[64];
    std::snprintf(text, sizeof text, "( %d / %d )", bytesSent, ImageSize);
    display_.SetSizeLabel(text);
}

void Upgrader::Refuse(const std::string& logLine, const std::string& notice) {
    display_.AddLogLine(logLine);
    display_.ShowNotice(notice);
    display_.CloseWindow();
}

bool Upgrader::LinkLost() {
    if (lossLogged_) {
        return true;
    }
    if (!linkOpened_) {
        return false;
    }
    const std::string problem = link_.Problem();
    if (problem.empty()) {
        return false;
    }
    lossLogged_ = true;
    display_.AddLogLine("Lost " + link_.PortName() + ": " + problem);
    return true;
}
