#include <QApplication>
#include <QCoreApplication>
#include <QJsonDocument>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "session/Interruption.h"
#include "session/Program.h"
#include "session/RecordFile.h"
#include "station/Station.h"
#include "station/StationOutput.h"
#include "station/StationWindow.h"

namespace station {

namespace {

// Never waits: the station's output must not hold up its event loop (StationOutput.h).
void Print(std::FILE* stream, const QString& text) {
    (stream == stderr ? StandardError() : StandardOutput()).Write(text);
}

// A path as an argument for a run: on Windows in wide characters, on Linux as the system's bytes
// read as local text.
QString ArgumentOf(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QString::fromLocal8Bit(path.native());
#endif
}

// Why a port takes no boxes, as a line of standard error; a port that does not open is named as
// one run names it.
QString ProblemLine(const PortView& view) {
    if (view.problemKind == PortProblem::NotOpened) {
        return QString("%1: %2\n").arg(ProgramName, view.problem);
    }
    return QString("%1: %2: %3\n").arg(ProgramName, view.port, view.problem);
}

}  // namespace

int RunStation(const StationLine& line, char* argv[]) {
    // The command line has checked the folder; the record must not be one of its files.
    const std::filesystem::path folder =
        line.folder ? *line.folder : std::filesystem::current_path();
    // The record is checked before any box is greeted; each run appends its box to it, and the
    // station its summary.
    std::unique_ptr<RecordFile> recordFile;
    QString record;
    if (line.recordFile) {
        std::string problem;
        recordFile = RecordFile::Open(*line.recordFile, folder, problem);
        if (!recordFile) {
            std::fprintf(stderr, "%s: %s\n", ProgramName, problem.c_str());
            return UsageExitStatus;
        }
        record = ArgumentOf(std::filesystem::absolute(*line.recordFile));
    }

    // The window system sees the program's name alone, as for one run.
    int windowSystemArgc = 1;
    std::unique_ptr<QCoreApplication> application;
    if (line.noWindow) {
        application = std::make_unique<QCoreApplication>(windowSystemArgc, argv);
    } else {
        application = std::make_unique<QApplication>(windowSystemArgc, argv);
    }
    QCoreApplication::setOrganizationName(OrganisationName);
    QCoreApplication::setApplicationName(ProgramName);
    QCoreApplication::setApplicationVersion(STB_VERSION);

    StationOptions options;
    options.ports = line.ports;
    options.boxes = line.boxes;
    options.folder = ArgumentOf(folder);
    options.record = record;
    options.program = QCoreApplication::applicationFilePath();
    if (recordFile) {
        options.recordShown = QString::fromStdString(recordFile->Shown());
        options.appendRecord = [&recordFile](const QByteArray& line, std::string& error) {
            return recordFile->Append(line.toStdString(), error);
        };
    }
    Station station(options);
    QObject::connect(&station, &Station::BoxFinished, [](const FinishedBox& box) {
        Print(stdout, BoxLine(box));
        if (box.recordLost) {
            Print(stderr, QString("%1: %2: the run record %3 was not written: %4\n")
                              .arg(ProgramName, EscapedText(box.port), box.recordLost->file,
                                   box.recordLost->error));
        }
    });
    QObject::connect(&station, &Station::Ended, [] { QCoreApplication::quit(); });
    if (line.noWindow) {
        // Without tiles, why a port takes no boxes goes to standard error: once when it begins,
        // and again only after a box has answered on the port in between.
        QObject::connect(&station, &Station::Changed,
                         [&station, told = std::map<QString, QString>()]() mutable {
                             for (const PortRunner* port : station.Ports()) {
                                 const PortView& view = port->View();
                                 QString& last = told[view.port];
                                 if (view.boxInProgress) {
                                     last.clear();
                                 } else if (!view.problem.isEmpty() && view.problem != last) {
                                     last = view.problem;
                                     Print(stderr, ProblemLine(view));
                                 }
                             }
                         });
    }
    interruption::WatchFromEventLoop(&station,
                                     [&station] { station.Interrupt(interruption::Signal()); });

    std::unique_ptr<StationWindow> window;
    if (!line.noWindow) {
        window = std::make_unique<StationWindow>(station);
        window->show();
    }
    station.Start();
    if (line.ports.isEmpty() && station.Ports().empty() && line.noWindow) {
        Print(stderr, QString("%1: no serial adapter found yet; plug one in, or give --port\n")
                          .arg(QString(ProgramName)));
    }
    if (!station.Over()) {
        QCoreApplication::exec();
    }

    Print(stdout, station.Summary());
    if (recordFile) {
        std::string error;
        if (!recordFile->Append(
                (QJsonDocument(station.SummaryRecord()).toJson(QJsonDocument::Compact) + '\n')
                    .toStdString(),
                error)) {
            Print(stderr, QString("%1: the station's summary was not recorded: %2\n")
                              .arg(QString(ProgramName), QString::fromStdString(error)));
            station.NoteRecordLost();
        }
    }
    // The end of the program may wait for its output, once no run is left to hold up.
    StandardOutput().Flush();
    StandardError().Flush();
    return station.ExitStatus();
}

}  // namespace station
