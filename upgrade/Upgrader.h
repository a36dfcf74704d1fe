#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OperatorDisplay.h"
#include "link/SerialLink.h"
#include "package/Library.h"
#include "upgrade/ReplyBytes.h"

namespace upgrade {

// The state the main window keeps for the run. The upgrade fills it; everybody else reads it.
struct UpgradeState {
    bool SupervisorMode = false;
    std::int32_t ImageSize = 0;
    std::int32_t BlockCount = 0;
    std::uint8_t BlockCountLo = 0;
    std::uint8_t BlockCountHi = 0;
    std::array<std::int32_t, 3> PackageOui{};
    std::string ModelName;
    std::array<std::int32_t, 2> PackageHwVersion{};
    std::array<std::int32_t, 2> PackageSwVersion{};
    std::int32_t KeyIndex = 0;
    std::u32string AccessSequence;
};

// How an upgrade ended once the box had acknowledged, and the notice that tells the technician.
// A box that already runs the package's software is refused like any other (the box and the
// technician see the same refusal), but it is a verdict of its own: nothing is left to do on it.
enum class Outcome { Upgraded, AlreadyCurrent, Refused, Failed };

struct Verdict {
    Outcome outcome;
    std::string notice;

    static Verdict Upgraded() { return {Outcome::Upgraded, "Software Upgrade OK !!!!"}; }
    static Verdict Refused(std::string notice) { return {Outcome::Refused, std::move(notice)}; }
    static Verdict AlreadyCurrent(std::string notice) {
        return {Outcome::AlreadyCurrent, std::move(notice)};
    }
    static Verdict Failed() { return {Outcome::Failed, "Software Upgrade Fail !!!"}; }
};

// Where a run is. A stage begins when the conductor or a stage's own step enters it; the
// program around the upgrade times the stages by watching them change.
enum class Stage {
    Starting,      // Start(): the port, the package
    Greeting,      // the greeting tick, until a box acknowledges
    MachineCheck,  // the box's identity record and the version decision
    Transfer,      // the blocks and the total checksum
    Reports,       // the box's checks of the download and of the image in RAM
    Flash,         // the box writing flash, up to its check of the flash image
    Ended,         // the verdict has been given
};

// What the box said it is, field by field as the machine check read it: a field stays empty
// when the check ended before reading it (a refusal on the OUI leaves the model unread).
struct BoxIdentity {
    std::optional<std::array<std::uint8_t, 3>> Oui;
    std::optional<std::string> ModelName;
    std::optional<std::array<std::uint8_t, 2>> HwVersion;
    std::optional<std::array<std::uint8_t, 2>> SwVersion;
};

// The upgrade of one box: the handlers of a run's events (its start, the greeting tick, a key
// typed) and the state they keep. It talks to the box only through the SerialLink, to the
// technician only through the OperatorDisplay, and to the greeting tick only through its interval.
// It never sleeps and never reads a clock.
//
// How a run flows (each stage in its own file, this class's conductor in Upgrader.cpp):
//   Start             opens the link, reads the package, starts the tick        Upgrader.cpp
//   GreetingTick      greets the box; on its acknowledgement stops the tick and runs the whole
//                     upgrade inside that one tick, then ends the run:
//     Greet             the greeting and the acknowledgement                     Greeting.cpp
//     CheckMachine      the identity record and the version decision            MachineCheck.cpp
//     UploadFile        the blocks, then the box's reports                      Transfer.cpp,
//                                                                               Completion.cpp
//     EndRun            the last lines, the notice, the window closing           Upgrader.cpp
//   SupervisorKey     the supervisor access sequence                             Supervisor.cpp
class Upgrader {
public:
    // packageFolder holds install.inc and rom.bin, or is a library of such folders (see
    // package/Library.h). With a library of several packages the box's identity chooses the
    // package, and the supervisor mode is not offered. accessSequence is the supervisor access
    // sequence; unless it is exactly six characters the supervisor mode cannot be entered.
    Upgrader(SerialLink& link, OperatorDisplay& display, TickTimer& timer,
             std::filesystem::path packageFolder, std::u32string accessSequence);

    // The run's start: opens the link, reads the package, starts the greeting tick.
    // Throws package::PackageError when the package cannot be used; nothing is sent then.
    void Start();
    // One greeting tick; on the box's acknowledgement the whole upgrade runs inside it.
    void GreetingTick();
    // One greeting with nothing after it, whether a box acknowledged it or not: for a station
    // that waits for the last box to be switched off before it takes the next.
    bool BoxAnswersGreeting();
    // A character typed into the window: the supervisor access sequence matcher.
    void SupervisorKey(char32_t key);

    const UpgradeState& State() const { return state_; }
    // How the run ended, once it has; empty while no box has been taken through an upgrade.
    const std::optional<Verdict>& Ending() const { return verdict_; }
    // The box has confirmed its new software; the program's exit status tells it.
    bool Upgraded() const { return verdict_ && verdict_->outcome == Outcome::Upgraded; }

    // Facts of the run for whoever keeps a record of it; the upgrade only writes them.
    Stage CurrentStage() const { return stage_; }
    // Whether Start opened the port.
    bool LinkOpened() const { return linkOpened_; }
    // Whether the port, once open, has been lost and the log has said so. Before a box answered,
    // nothing more can come of the run: the ticks go by quietly.
    bool LinkLostLogged() const { return lostLogged_; }
    // Once it has: why, and the log's line that said so.
    const std::string& LostProblem() const { return lostProblem_; }
    const std::string& LostLine() const { return lostLine_; }
    const BoxIdentity& Box() const { return box_; }
    // The library read at start-up, and the package the box is given: with one package, that one
    // from start-up on; with several, the one its identity chose, null until then and for a box
    // no package is made for.
    const package::Library& Library() const { return library_; }
    const package::LibraryPackage* Chosen() const { return chosen_; }
    // Blocks the box has accepted, and frames sent again at its request.
    std::int32_t BlocksSent() const { return blocksSent_; }
    std::int32_t Resends() const { return resends_; }
    // Called by Start with the library once it has been read, before anything is shown of it; a
    // PackageError it throws refuses the package as a broken one is refused.
    void CheckLibrary(std::function<void(package::Library&)> check) {
        libraryCheck_ = std::move(check);
    }
    // rom.bin as start-up read it (empty before).
    std::span<const std::uint8_t> Image() const { return image_; }
    // Called with each new stage as the run enters it, from within the handlers.
    void WatchStages(std::function<void(Stage)> watcher) { stageWatcher_ = std::move(watcher); }

private:
    // The stages, in the order a run meets them.
    bool Greet(ReplyBytes& bytes);
    std::optional<Verdict> CheckMachine(ReplyBytes& bytes);
    void StartNormalDownload();
    void StartSupervisorDownload();
    Verdict UploadFile(ReplyBytes& bytes);
    bool SendBlocks(ReplyBytes& bytes);
    Verdict ReadCompletionReports(ReplyBytes& bytes);
    void EndRun(const Verdict& verdict);

    // Shared by the stages.
    void ApplyGeometry(std::int32_t byteCount);
    void UsePackage(const package::LibraryPackage& package);
    std::optional<Verdict> ChoosePackage(ReplyBytes& bytes);
    std::optional<Verdict> CheckSoftware(ReplyBytes& bytes);
    // The identity record's fields, each read into its reply variables: the OUI into x1 to x3,
    // the gap and the model into replyText, the versions into x1 to x4. False when the port was
    // lost meanwhile.
    bool ReadOui(ReplyBytes& bytes);
    bool ReadModel(ReplyBytes& bytes);
    bool ReadVersions(ReplyBytes& bytes);
    void ShowSizeLabel(std::int32_t bytesSent);
    // Whether the port, once open, has been lost. The first time it tells, the log names the
    // port and the reason; a port that never opened is not lost, it simply never answers.
    bool LinkLost();
    void EnterStage(Stage stage);

    SerialLink& link_;
    OperatorDisplay& display_;
    TickTimer& timer_;
    std::filesystem::path folder_;
    std::u32string settingSequence_;
    UpgradeState state_;
    package::Library library_;
    const package::LibraryPackage* chosen_ = nullptr;
    // rom.bin as it was at start-up: what the box gets is exactly what the size label announced.
    std::span<const std::uint8_t> image_;
    std::optional<Verdict> verdict_;
    bool upgradeStarted_ = false;
    bool linkOpened_ = false;
    bool lostLogged_ = false;
    std::string lostProblem_;
    std::string lostLine_;
    Stage stage_ = Stage::Starting;
    std::function<void(Stage)> stageWatcher_;
    std::function<void(package::Library&)> libraryCheck_;
    BoxIdentity box_;
    std::int32_t blocksSent_ = 0;
    std::int32_t resends_ = 0;
};

}  // namespace upgrade
