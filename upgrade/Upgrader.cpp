// The conductor of a run: start-up, the greeting tick that carries the whole upgrade, and the one
// place where a run ends. The stages themselves live in a file each (see Upgrader.h).

#include "upgrade/Upgrader.h"

#include <cstdio>
#include <exception>

#include "package/Package.h"
#include "package/PackageConstants.h"
#include "upgrade/UpgradeConstants.h"

namespace upgrade {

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

void Upgrader::Start() {
    state_.SupervisorMode = false;
    state_.KeyIndex = 1;
    state_.AccessSequence =
        settingSequence_.size() == AccessSequenceLength ? settingSequence_ : std::u32string{};

    // Without a port the run goes on, so the technician still sees the package being checked;
    // every greeting then simply goes unanswered.
    linkOpened_ = link_.OpenLink();
    if (!linkOpened_) {
        display_.ShowNotice("Error: could not connect.  Check COM port settings");
    }

    // Every package is read whole, here, once: a rom.bin that changes later cannot change what
    // the box gets. One the box cannot be given is refused before any byte goes to a box.
    library_ = package::ReadLibrary(folder_);
    if (libraryCheck_) {
        libraryCheck_(library_);
    }
    if (library_.IsLibrary) {
        display_.AddLogLine("Package library " + package::FolderText(folder_) + ": " +
                            std::to_string(library_.Packages.size()) + " packages");
        for (const package::LibraryPackage& package : library_.Packages) {
            display_.AddLogLine(package::ListLine(package));
        }
        for (const std::string& name : library_.PassedOver) {
            display_.AddLogLine("  " + package::EscapeControlBytes(name) +
                                ": passed over, no install.inc");
        }
    }
    if (library_.ChoosesByBox()) {
        state_.AccessSequence.clear();
    } else {
        UsePackage(library_.Packages.front());
        ShowSizeLabel(0);
    }

    EnterStage(Stage::Greeting);
    timer_.SetInterval(TickIntervalMs);
}

void Upgrader::GreetingTick() {
    ReplyBytes bytes;
    if (!Greet(bytes)) {
        return;
    }
    timer_.SetInterval(0);
    upgradeStarted_ = true;

    // From here on every way out is a verdict: the box has been told that an upgrade starts.
    Verdict verdict = Verdict::Failed();
    try {
        if (state_.SupervisorMode) {
            StartSupervisorDownload();
            verdict = UploadFile(bytes);
        } else {
            EnterStage(Stage::MachineCheck);
            display_.AddLogLine("1. Check Machine");
            if (std::optional<Verdict> refusal = CheckMachine(bytes)) {
                verdict = std::move(*refusal);
            } else {
                StartNormalDownload();
                verdict = UploadFile(bytes);
            }
        }
    } catch (const std::exception& error) {
        display_.AddLogLine(error.what());
    }
    EndRun(verdict);
}

Verdict Upgrader::UploadFile(ReplyBytes& bytes) {
    EnterStage(Stage::Transfer);
    display_.SetAnimation(true);
    if (!SendBlocks(bytes)) {
        return Verdict::Failed();
    }
    EnterStage(Stage::Reports);
    return ReadCompletionReports(bytes);
}

void Upgrader::EndRun(const Verdict& verdict) {
    if (verdict.outcome == Outcome::Upgraded) {
        display_.AddLogLine("---------------------------------------");
        display_.AddLogLine("Software Upgrade OK !!!");
        display_.AddLogLine("Please Turn Off and On  !!!");
        display_.SetAnimation(false);
    }
    verdict_ = verdict;
    EnterStage(Stage::Ended);
    display_.ShowNotice(verdict.notice);
    display_.CloseWindow();
}

void Upgrader::ApplyGeometry(std::int32_t byteCount) {
    const package::Geometry geometry = package::DeriveGeometry(byteCount);
    state_.ImageSize = geometry.ImageSize;
    state_.BlockCount = geometry.BlockCount;
    state_.BlockCountLo = geometry.BlockCountLo;
    state_.BlockCountHi = geometry.BlockCountHi;
}

void Upgrader::UsePackage(const package::LibraryPackage& package) {
    chosen_ = &package;
    state_.PackageOui = package.Install.Oui;
    state_.ModelName = package.Install.ModelName;
    state_.PackageHwVersion = package.Install.HwVersion;
    state_.PackageSwVersion = package.Install.SwVersion;
    image_ = package.Image;
    ApplyGeometry(static_cast<std::int32_t>(static_cast<std::int64_t>(image_.size()) -
                                            package::HeadAreaSize));
}

void Upgrader::ShowSizeLabel(std::int32_t bytesSent) {
    char text[64];
    std::snprintf(text, sizeof text, "( %d / %d )", bytesSent, state_.ImageSize);
    display_.SetSizeLabel(text);
}

bool Upgrader::LinkLost() {
    if (lostLogged_) {
        return true;
    }
    if (!linkOpened_) {
        return false;
    }
    const std::string problem = link_.Problem();
    if (problem.empty()) {
        return false;
    }
    lostLogged_ = true;
    lostProblem_ = problem;
    lostLine_ = "Lost " + link_.PortName() + ": " + problem;
    display_.AddLogLine(lostLine_);
    return true;
}

void Upgrader::EnterStage(Stage stage) {
    stage_ = stage;
    if (stageWatcher_) {
        stageWatcher_(stage);
    }
}

}  // namespace upgrade
