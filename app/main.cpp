// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the folder named on the command line, or else in the current folder.

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>

#include "app/AutoPort.h"
#include "app/CommandLine.h"
#include "app/PackageFolderArgument.h"
#include "app/RecordDelivery.h"
#include "app/Settings.h"
#include "console/ConsoleDisplay.h"
#include "console/ProgressLine.h"
#include "link/PlatformSerialLink.h"
#include "link/PortList.h"
#include "session/Interruption.h"
#include "session/LatencyHint.h"
#include "session/RunRecord.h"
#include "session/RunSession.h"
#include "session/Transcript.h"
#include "station/EventStream.h"
#include "station/Station.h"
#include "window/FolderDialog.h"
#include "window/MainFrm.h"

#ifdef Q_OS_WIN
#include "app/WindowsConsole.h"
// Windows cannot lower an adapter's latency timer for the program, and a window program started
// from the Start menu has no standard error to read: the log says it too.
constexpr bool LatencyHintInLog = true;
#else
constexpr bool LatencyHintInLog = false;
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
    PinSystemSettingsFolder();
    const CommandLine line = ReadCommandLine(ProgramArguments(argc, argv));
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
    // The database the records go to, and the record file they are delivered from.
    const RecordTarget records = ReadRecordTarget(line);
    if (line.SendRecords) {
        const int status = SendRecords(records);
        return interruption::Signal() != 0 ? interruption::ExitStatus(interruption::Signal())
                                           : status;
    }
    if (line.Station) {
        PreferQtsOwnEventLoop();
        if (!line.NoWindow) {
            PreferPutImageOnX11();
        }
        return station::RunStation(line, argv);
    }

    TranscriptOutput output(StandardOutput);
    std::ostream transcript(&output);

    // The package is read from here, and the record must not be one of its files. Where the
    // technician is to choose the folder, it is known only once the dialog has closed.
    std::filesystem::path folder = line.Folder ? *line.Folder : std::filesystem::current_path();
    const bool choosing = line.ChooseFolder && !line.Folder && !HoldsPackage(folder);

    // A record that cannot be written stops the program before the port is opened.
    std::unique_ptr<RecordFile> recordFile;
    const auto openRecord = [&records, &folder, &recordFile] {
        if (!records.recordFile) {
            return true;
        }
        std::string problem;
        recordFile = RecordFile::Open(*records.recordFile, folder, problem);
        if (!recordFile) {
            std::fprintf(stderr, "%s: %s\n", ProgramName, problem.c_str());
        }
        return recordFile != nullptr;
    };
    if (!choosing && !openRecord()) {
        return UsageExitStatus;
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

    // The package folder is settled before any port is opened: a technician who takes his time in
    // the folder dialog keeps no port from another copy meanwhile.
    if (choosing) {
        const QString chosen = ChoosePackageFolder();
        if (const int signal = interruption::Signal()) {
            return interruption::ExitStatus(signal);
        }
        QString problem;
        const std::optional<std::filesystem::path> read =
            chosen.isEmpty() ? std::nullopt : ReadFolderArgument(chosen, problem);
        if (!read) {
            std::fprintf(stderr, "%s: %s\n", ProgramName,
                         chosen.isEmpty() ? "no package folder was chosen"
                                          : problem.toLocal8Bit().constData());
            return NotUpgradedExitStatus;
        }
        folder = *read;
        if (!openRecord()) {
            return UsageExitStatus;
        }
    }

    ProgramSettings settings = ReadSettings();
    if (line.Port) {
        settings.Port = *line.Port;
        settings.PortProblem.clear();
    }
    if (settings.Port == AutoPortName && settings.PortProblem.empty()) {
        AutoPortChoice choice = ChooseAutoPort(SystemPorts());
        settings.Port = choice.port;
        settings.PortProblem = std::move(choice.problem);
    }

    PlatformSerialLink link(settings.Port, settings.PortProblem);
    LatencyHint hint([&link] { return link.Latency(); }, link.PortName(), std::cerr,
                     LatencyHintInLog);
    RunSession::Setup setup{link,       folder,    std::move(settings.AccessSequence),
                            transcript, std::cerr, recordFile.get(),
                            &hint};
    setup.run = line.Run.value_or(QString()).toStdString();
    setup.stationName = line.StationName.value_or(QString()).toStdString();
    // Delivered on a thread of its own from here on; the run's record once it has ended.
    RunDelivery delivery(records);
    const auto delivered = [&delivery](int status) {
        delivery.RunEnded();
        return status;
    };
    if (line.Events) {
        // A station runs this box: the transcript's lines go out among the run's events, and the
        // station's word ends the run.
        station::FollowStationWord();
        station::EventRun run(std::move(setup), transcript, line.AfterBox);
        return delivered(run.Run());
    }
    if (line.NoWindow) {
        ConsoleDisplay console(std::move(setup),
                               ProgressLine(stderr, STB_ISATTY(StandardError) != 0));
        return delivered(console.Run());
    }
    TForm1 form(std::move(setup));
    return delivered(form.Run());
}
