// One run of one box, in whichever front end the command line asks for: the window, the console
// (--no-window), or a station's run (--events).

#include <QString>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "app/AutoPort.h"
#include "app/Modes.h"
#include "app/PackageFolderArgument.h"
#include "app/RecordDelivery.h"
#include "app/Settings.h"
#include "app/StartUp.h"
#include "console/ConsoleDisplay.h"
#include "console/ProgressLine.h"
#include "link/PlatformSerialLink.h"
#include "link/PortList.h"
#include "session/Interruption.h"
#include "session/LatencyHint.h"
#include "session/Program.h"
#include "session/RunSession.h"
#include "session/Transcript.h"
#include "station/EventStream.h"
#include "window/FolderDialog.h"
#include "window/MainWindow.h"

#ifdef _WIN32
#include <io.h>
#define STB_ISATTY _isatty
#else
#include <unistd.h>
#define STB_ISATTY ::isatty
#endif

namespace {

#ifdef _WIN32
// Windows cannot lower an adapter's latency timer for the program, and a window program started
// from the Start menu has no standard error to read: the log says it too.
constexpr bool LatencyHintInLog = true;
#else
constexpr bool LatencyHintInLog = false;
#endif

constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

}  // namespace

int OneRunMode(const CommandLine& given, char* argv[]) {
    // The database the record goes to, and the record file it is delivered from: with --database
    // alone, the one in the program's data folder.
    const RecordTarget records = ReadRecordTarget(given);
    CommandLine line = given;
    line.RecordFile = records.recordFile;
    TranscriptOutput output(StandardOutput);
    std::ostream transcript(&output);

    // The package is read from here, and the record must not be one of its files. Where the
    // technician is to choose the folder, it is known only once the dialog has closed.
    std::filesystem::path folder = line.Folder ? *line.Folder : std::filesystem::current_path();
    const bool choosing = line.ChooseFolder && !line.Folder && !HoldsPackage(folder);

    // A record that cannot be written stops the program before the port is opened.
    std::unique_ptr<RecordFile> recordFile;
    if (!choosing && !OpenRecordFile(line, folder, recordFile)) {
        return UsageExitStatus;
    }

    const QtApplication application(argv[0], !line.NoWindow);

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
        if (!OpenRecordFile(line, folder, recordFile)) {
            return UsageExitStatus;
        }
    }

    ProgramSettings settings = ReadSettings();
    const QStringList consoles = KernelConsoles();
    PortChoice port = ChoosePort(
        line.Port, settings, [&consoles] { return SystemPorts(consoles); }, consoles);
    if (!port.taken.isEmpty()) {
        std::fprintf(stderr, "%s: auto took %s\n", ProgramName,
                     port.taken.toLocal8Bit().constData());
    }
    settings.Port = port.port;
    settings.PortProblem = std::move(port.problem);

    PlatformSerialLink link(settings.Port, settings.PortProblem);
    LatencyHint hint([&link] { return link.Latency(); }, link.PortName(), std::cerr,
                     LatencyHintInLog);
    RunSession::Setup setup{link,       folder,    std::move(settings.AccessSequence),
                            transcript, std::cerr, recordFile.get(),
                            &hint};
    setup.expectedImages = line.ExpectedImages;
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
    MainWindow window(std::move(setup));
    return delivered(window.Run());
}
