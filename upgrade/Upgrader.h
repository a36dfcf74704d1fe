#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "OperatorDisplay.h"
#include "link/SerialLink.h"

// The upgrade of one box: the state the main window keeps for the run, and the handlers of its
// events. It talks to the box only through the SerialLink, to the technician only through the
// OperatorDisplay, and to the greeting tick only through its interval.
class Upgrader {
public:
    // packageFolder holds install.inc and rom.bin. accessSequence is the supervisor access
    // sequence; unless it is exactly six characters the supervisor mode cannot be entered.
    Upgrader(SerialLink& link, OperatorDisplay& display, TickTimer& timer,
             std::filesystem::path packageFolder, std::u32string accessSequence);

    // Window created: opens the link, reads the package, starts the greeting tick.
    // Throws package::PackageError when the package cannot be used.
    void FormCreate();
    // One greeting tick; on the box's acknowledgement the whole upgrade runs inside it.
    void Timer1Timer();
    // A character typed into the window: the supervisor access sequence matcher.
    void RxMemoKeyPress(char32_t key);
    // Streams the image and follows the box's reports; true when the box confirmed the upgrade.
    bool UploadFile();

    // Upgrade state.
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
    // The box has confirmed its new software; the program's exit status tells it.
    bool Upgraded = false;

private:
    // The tick's working values, fresh at every tick.
    struct TickValues {
        std::uint8_t reply = 0;
        std::string replyText;
        std::uint8_t x1 = 0, x2 = 0, x3 = 0, x4 = 0;
    };

    void CheckMachine(TickValues& tick);
    void StartSupervisorUpgrade();
    bool ReadCompletionReports(std::uint8_t& r1);
    void ApplyGeometry(std::int32_t byteCount);
    void ShowSizeLabel(std::int32_t bytesSent);
    void Refuse(const std::string& logLine, const std::string& notice);
    // Whether the port, once open, has been lost. The first time it tells, the log names the
    // port and the reason; a port that never opened is not lost, it simply never answers.
    bool LinkLost();

    SerialLink& link_;
    OperatorDisplay& display_;
    TickTimer& timer_;
    std::filesystem::path folder_;
    std::u32string settingSequence_;
    bool upgradeStarted_ = false;
    bool linkOpened_ = false;
    bool lossLogged_ = false;
};
