// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the current folder.

#include <QApplication>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>

#include "app/CommandLine.h"
#include "app/MainFrm.h"
#include "app/Settings.h"
#include "link/QtSerialLink.h"

namespace {

// The sizes of the program's icon built into it; the window system picks the one it needs.
constexpr int IconSizes[] = {16, 32, 48, 64, 128, 256};

}  // namespace

int main(int argc, char* argv[]) {
    // The arguments are read before the window system is reached, so that --help, --version and
    // a wrong argument are answered without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    PinSystemSettingsFolder();
    const CommandLine line = ReadCommandLine(arguments);
    if (line.EndNow) {
        std::fputs(line.EndNow->Text.toLocal8Bit().constData(),
                   line.EndNow->OnStandardError ? stderr : stdout);
        return line.EndNow->ExitStatus;
    }

    // The window system sees the program's name alone: the command line above has been checked,
    // and a device name must not be taken for one of its own options.
    int windowSystemArgc = 1;
    QApplication application(windowSystemArgc, argv);
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    QCoreApplication::setApplicationVersion(STB_VERSION);
    QIcon icon;
    for (const int size : IconSizes) {
        icon.addFile(QStringLiteral(":/icons/%1x%1/stb-downloader.png").arg(size));
    }
    QApplication::setWindowIcon(icon);

    ProgramSettings settings = ReadSettings();
    if (line.Port) {
        settings.Port = *line.Port;
        settings.PortProblem.clear();
    }

    QtSerialLink link(settings.Port, settings.PortProblem);
    TForm1 form(link, std::filesystem::current_path(), std::move(settings.AccessSequence));
    form.FormCreate();
    if (form.Closed()) {
        return NotUpgradedExitStatus;
    }
    form.show();
    form.activateWindow();
    application.exec();
    return form.Upgraded() ? UpgradedExitStatus : NotUpgradedExitStatus;
}
