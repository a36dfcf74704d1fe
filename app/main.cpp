// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the current folder.

#include <QApplication>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>

#include "app/CommandLine.h"
#include "app/MainFrm.h"
#include "app/Settings.h"
#include "link/QtSerialLink.h"

int main(int argc, char* argv[]) {
    // The arguments are read before the window system is reached, so that --help, --version and
    // a wrong argument are answered without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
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

    ProgramSettings settings = ReadSettings();
    if (line.Port) {
        settings.Port = *line.Port;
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
