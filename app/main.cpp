// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the current folder.

#include <QApplication>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/MainFrm.h"
#include "app/Settings.h"
#include "link/QtSerialLink.h"

namespace {

constexpr int UsageExitStatus = 2;

// The sizes of the program's icon built into it; the window system picks the one it needs.
constexpr int IconSizes[] = {16, 32, 48, 64, 128, 256};

const char* const Usage =
    "Usage: stb-downloader [--port DEVICE]\n"
    "Upgrades a set-top box over a serial cable with the package in the current folder\n"
    "(install.inc and rom.bin).\n"
    "\n"
    "  --port DEVICE  the serial device to use for this run, in place of the Link/Port setting\n"
    "  --help         shows this text\n"
    "  --version      shows the program's version\n";

struct CommandLine {
    std::optional<QString> port;
    bool help = false;
    bool version = false;
};

// The arguments after the program name; nullopt when they cannot be followed.
std::optional<CommandLine> ParseCommandLine(const QStringList& args) {
    CommandLine line;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else if (arg == "--port" && i + 1 < args.size()) {
            line.port = args[++i];
        } else if (arg.startsWith("--port=") && arg.size() > 7) {
            line.port = arg.mid(7);
        } else {
            return std::nullopt;
        }
    }
    return line;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The arguments are read before the window system is reached, so that --help and --version
    // work without a display.
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args << QString::fromLocal8Bit(argv[i]);
    }
    const std::optional<CommandLine> line = ParseCommandLine(args);
    if (!line) {
        std::fputs(Usage, stderr);
        return UsageExitStatus;
    }
    if (line->help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (line->version) {
        std::printf("%s %s\n", ProgramName, STB_VERSION);
        return 0;
    }

    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    QCoreApplication::setApplicationVersion(STB_VERSION);
    QIcon icon;
    for (const int size : IconSizes) {
        icon.addFile(QStringLiteral(":/icons/%1x%1/stb-downloader.png").arg(size));
    }
    QApplication::setWindowIcon(icon);

    ProgramSettings settings = ReadSettings();
    if (line->port) {
        settings.Port = *line->port;
    }

    QtSerialLink link(settings.Port);
    TForm1 form(link, std::filesystem::current_path(), std::move(settings.AccessSequence));
    form.FormCreate();
    if (form.Closed()) {
        return 0;
    }
    form.show();
    form.activateWindow();
    application.exec();
    return 0;
}
