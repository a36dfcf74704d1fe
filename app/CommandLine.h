#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the program's command line asks for. It is read before the window system is reached, so
// that --help, --version and a wrong argument are answered without a display.
struct CommandLine {
    // Set when the program ends at once, without a window: the text it prints, whether on
    // standard error (a wrong argument) or standard output (--help, --version), and its status.
    struct Ending {
        QString Text;
        bool OnStandardError = false;
        int ExitStatus = 0;
    };

    std::optional<Ending> EndNow;
    // --port DEVICE: the serial device for this run, in place of the Link/Port setting.
    std::optional<QString> Port;
};

// The exit status of a run whose box confirmed the upgrade, of one that ended without that
// (refused, failed, or closed before a box answered), and of a command line that cannot be
// followed. A workshop's script can tell the outcome from the status alone.
inline constexpr int UpgradedExitStatus = 0;
inline constexpr int NotUpgradedExitStatus = 1;
inline constexpr int UsageExitStatus = 2;

// Reads the arguments, the program's name first, as the system passed them.
CommandLine ReadCommandLine(const QStringList& arguments);
