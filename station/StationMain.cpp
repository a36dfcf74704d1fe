#include <QCoreApplication>
#include <QJsonDocument>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "package/Library.h"
#include "session/Interruption.h"
#include "session/Program.h"
#include "session/RecordFile.h"
#include "station/Station.h"
#include "station/StationOutput.h"
#include "station/StationWindow.h"
#ifdef STB_LIVE_STATE
#include "station/StationLive.h"
#endif

namespace station {

namespace {

// Never waits: the station's output must not hold up its event loop (StationOutput.h).
void Print(std::FILE* stream, const QString& text) {
    (stream == stderr ? StandardError() : StandardOutput()).Write(text);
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

int RunStation(const StationOptions& options, bool window, RecordFile* recordFile) {
    StationOptions withRecord = options;
    // The library (or the one package) is read once for the session: every run is handed its
    // images, and sends those or nothing. A library that cannot be used greets no box. A package
    // alone that cannot be used is refused by the first run, as it always has been.
    const std::filesystem::path folder =
        (options.runFolder.isEmpty() ? options.folder : options.runFolder).toStdString();
    try {
        auto library = std::make_shared<package::Library>(
            package::ReadLibrary(folder, options.folder.toStdString()));
        if (library->IsLibrary) {
            QString list = QString("Package library %1: %2 packages\n")
                               .arg(EscapedText(options.folder))
                               .arg(library->Packages.size());
            for (const package::LibraryPackage& package : library->Packages) {
                list += QString::fromStdString(package::ListLine(package)) + '\n';
            }
            for (const std::string& name : library->PassedOver) {
                list += QString("  %1: passed over, no install.inc\n")
                            .arg(QString::fromStdString(package::EscapeControlBytes(name)));
            }
            Print(stdout, list);
        }
        withRecord.library = std::move(library);
    } catch (const package::PackageError& error) {
        if (package::IsLibraryFolder(folder)) {
            Print(stderr, QString("%1: the package library cannot be used: %2\n")
                              .arg(ProgramName, QString::fromStdString(error.Text())));
            StandardError().Flush();
            return StationNotDoneExitStatus;
        }
    }
    if (recordFile != nullptr) {
        withRecord.recordShown = QString::fromStdString(recordFile->Shown());
        withRecord.appendRecord = [recordFile](const QByteArray& line, std::string& error,
                                               std::chrono::milliseconds patience) {
            recordFile->SetLockPatience(patience);
            const bool written = recordFile->Append(line.toStdString(), error);
            recordFile->SetLockPatience(RecordFile::LockPatience);
            return written;
        };
    }
    Station station(withRecord);
#ifdef STB_LIVE_STATE
    // With a database, what the tiles show goes there too, for the fleet's live view.
    std::unique_ptr<StationLive> live;
    if (!options.database.empty()) {
        const QString name = station.Name();
        live =
            std::make_unique<StationLive>(station, QString::fromStdString(options.database), name);
        QObject::connect(live.get(), &StationLive::Namesakes, [name](int others) {
            if (others > 0) {
                Print(stderr, QString("%1: another running station is also named %2: give each "
                                      "its own --station-name\n")
                                  .arg(QString(ProgramName), name));
            }
        });
    }
#endif
    QObject::connect(&station, &Station::BoxFinished, [](const FinishedBox& box) {
        Print(stdout, BoxLine(box));
        if (box.recordLost) {
            Print(stderr, QString("%1: %2: the run record %3 was not written: %4\n")
                              .arg(ProgramName, EscapedText(box.port), box.recordLost->file,
                                   box.recordLost->error));
        }
    });
    QObject::connect(&station, &Station::RecordKept, [&withRecord](const QString& port) {
        Print(stderr, QString("%1: %2: the box's record was written to %3 after all\n")
                          .arg(ProgramName, EscapedText(port), withRecord.recordShown));
    });
    QObject::connect(&station, &Station::Ended, [] { QCoreApplication::quit(); });
    if (!window) {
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
    if (!window) {
        // Without a header to show it, why records wait goes to standard error, once for each
        // new reason, and a line when they have all arrived after that.
        QObject::connect(
            &station, &Station::RecordsChanged, [&station, told = std::string()]() mutable {
                const auto state = station.Records();
                if (!state) {
                    return;
                }
                if (state->waiting > 0 && !state->problem.empty() && state->problem != told) {
                    told = state->problem;
                    Print(stderr, QString("%1: %2 records wait for the database: %3\n")
                                      .arg(ProgramName)
                                      .arg(state->waiting)
                                      .arg(QString::fromStdString(state->problem)));
                } else if (state->waiting == 0 && !told.empty()) {
                    told.clear();
                    Print(stderr, QString("%1: the waiting records have reached the "
                                          "database\n")
                                      .arg(ProgramName));
                }
            });
    }
    interruption::WatchFromEventLoop(&station,
                                     [&station] { station.Interrupt(interruption::Signal()); });

    std::unique_ptr<StationWindow> tiles;
    if (window) {
        tiles = std::make_unique<StationWindow>(station);
#ifdef STB_LIVE_STATE
        // The live view tells of namesakes from its own thread, and so only once the event loop
        // runs, with the window there to show them.
        if (live) {
            QObject::connect(live.get(), &StationLive::Namesakes, tiles.get(),
                             &StationWindow::ShowNamesakes);
        }
#endif
        tiles->show();
    }
    station.Start();
    if (options.ports.isEmpty() && station.Ports().empty() && !window) {
        Print(stderr, QString("%1: no serial adapter found yet; plug one in, or give --port\n")
                          .arg(QString(ProgramName)));
    }
    if (!station.Over()) {
        QCoreApplication::exec();
    }

    // What could not be written yet has its last try, with the lock's whole patience.
    station.RetryLostRecords(RecordFile::LockPatience);
    station.FlushRecords();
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
