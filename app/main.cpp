// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the current folder.

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>

#include "app/CommandLine.h"
#include "app/ConsoleDisplay.h"
#include "app/Interruption.h"
#include "app/MainFrm.h"
#include "app/PortList.h"
#include "app/ProgressLine.h"
#include "app/RunRecord.h"
#include "app/Settings.h"
#include "app/Transcript.h"

#ifdef Q_OS_WIN
#include "app/WindowsConsole.h"
#include "link/Win32SerialLink.h"
using PlatformSerialLink = Win32SerialLink;
#else
#include "link/QtSerialLink.h"
using PlatformSerialLink = QtSerialLink;
#endif

#ifdef _WIN32
#include <io.h>
#define STB_ISATTY _isatty
#else
#include <unistd.h>
#define STB_ISATTY ::isatty
#endif

namespace {

// The sizes of the program's icon built into it; the window system picks the one it needs.
constexpr int IconSizes[] = {16, 32, 48, 64, 128, 256};

constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// On an X11 display, Qt hands each repaint to the display server through shared memory, and
// before it paints over pixels the server may still be reading, it waits for the server to catch
// up: a round trip for every paint. The window repaints a few small controls for every block
// sent, so the round trips cost more than the copying they save; without shared memory the
// pixels travel in the request itself and no paint waits. A setting of the user's own stands.
void PreferPutImageOnX11() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
        qputenv("QT_XCB_NO_MITSHM", "1");
    }
}

// Qt's own event loop in place of the GLib one it uses where GLib is present. The program needs
// GLib's loop for nothing (no GTK dialogs, no GLib-based plug-ins), and each block sent runs the
// loop once, where Qt's own loop costs less. A QT_NO_GLIB of the user's own stands.
void PreferQtsOwnEventLoop() {
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
}

int ListPorts() {
    const std::vector<PortRecord> ports = SystemPorts();
    if (ports.empty()) {
        std::fprintf(stderr, "%s: this system has no serial ports\n", ProgramName);
    } else {
        std::fputs(FormatPortList(ports).toLocal8Bit().constData(), stdout);
    }
    return 0;
}

int RunWithoutWindow(SerialLink& link, std::ostream& transcript, RunEnd& end) {
    ConsoleDisplay console(link, std::filesystem::current_path(), transcript, std::cerr,
                           ProgressLine(stderr, STB_ISATTY(StandardError) != 0));
    console.Upgrade().WatchStages([&end](upgrade::Stage stage) { end.run.NoteStage(stage); });
    const int status = console.Run();
    return end.Finish(console.Upgrade(), status);
}

int RunWindow(SerialLink& link, std::ostream& transcript, ProgramSettings& settings, RunEnd& end) {
    TForm1 form(link, std::filesystem::current_path(), std::move(settings.AccessSequence),
                transcript);
    form.Upgrade().WatchStages([&end](upgrade::Stage stage) { end.run.NoteStage(stage); });
    // A signal closes the window as the technician would, and an open notice with it; a
    // running upgrade meets it in the link.
    interruption::WatchFromEventLoop(&form, [&form] {
        form.close();
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close();
        }
    });
    // A signal that came before the start ends the run before the port is opened; one that came
    // during the start, before the window is shown.
    if (interruption::Signal() == 0) {
        form.FormCreate();
    }
    if (form.Closed() || interruption::Signal() != 0) {
        return end.Finish(form.Upgrade(), NotUpgradedExitStatus);
    }
    form.show();
    form.activateWindow();
    QApplication::exec();
    return end.Finish(form.Upgrade(), form.Upgraded() ? UpgradedExitStatus : NotUpgradedExitStatus);
}

}  // namespace

int main(int argc, char* argv[]) {
    // First of all: from here on a signal ends the program cleanly, and a reader of the
    // transcript that goes away ends only the transcript.
    interruption::Install();
#ifdef Q_OS_WIN
    ConnectParentConsole();
#endif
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
        return interruption::Signal() != 0 ? interruption::ExitStatus(interruption::Signal())
                                           : line.EndNow->ExitStatus;
    }
    if (line.ListPorts) {
        const int status = ListPorts();
        return interruption::Signal() != 0 ? interruption::ExitStatus(interruption::Signal())
                                           : status;
    }

    TranscriptOutput output(StandardOutput);
    std::ostream transcript(&output);

    // A record that cannot be written stops the program before the port is opened.
    std::unique_ptr<RecordFile> recordFile;
    if (line.RecordFile) {
        std::string error;
        recordFile = RecordFile::Open(*line.RecordFile, error);
        if (!recordFile) {
            std::fprintf(stderr, "%s: cannot write the run record %s: %s\n", ProgramName,
                         line.RecordFile->toLocal8Bit().constData(), error.c_str());
            return UsageExitStatus;
        }
    }

    // The window system sees the program's name alone: the command line above has been checked,
    // and a device name must not be taken for one of its own options. Without a window, Qt's
    // core alone: no window system is reached.
    int windowSystemArgc = 1;
    std::unique_ptr<QCoreApplication> application;
    PreferQtsOwnEventLoop();
    if (line.NoWindow) {
        application = std::make_unique<QCoreApplication>(windowSystemArgc, argv);
    } else {
        PreferPutImageOnX11();
        application = std::make_unique<QApplication>(windowSystemArgc, argv);
    }
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    QCoreApplication::setApplicationVersion(STB_VERSION);
    if (!line.NoWindow) {
        QIcon icon;
        for (const int size : IconSizes) {
            icon.addFile(QStringLiteral(":/icons/%1x%1/stb-downloader.png").arg(size));
        }
        QApplication::setWindowIcon(icon);
    }

    ProgramSettings settings = ReadSettings();
    if (line.Port) {
        settings.Port = *line.Port;
        settings.PortProblem.clear();
    }

    PlatformSerialLink serialLink(settings.Port, settings.PortProblem);
    InterruptibleLink link(serialLink);
    RunRecord run(settings.Port, std::filesystem::current_path());
    output.OnLine([&run](std::string_view text) { run.NoteLine(text); });
    RunEnd end{transcript, link, run, recordFile.get(), std::cerr};
    return line.NoWindow ? RunWithoutWindow(link, transcript, end)
                         : RunWindow(link, transcript, settings, end);
}
