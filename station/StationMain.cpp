#include <QCoreApplication>
#include <QJsonDocument>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "session/Interruption.h"
#include "session/Program.h"
#include "session/RecordFile.h"
#include "station/Station.h"
#include "station/StationWindow.h"
#ifdef STB_LIVE_STATE
#include <QSysInfo>

#include "station/StationLive.h"
#endif

namespace station {

namespace {

QString Field(const QJsonObject& box, const char* name) {
    const QString value = box.value(name).toString();
    return value.isEmpty() ? QStringLiteral("-") : value;
}

// The line of a finished box: port, box, outcome, seconds, two blanks between them.
QString BoxLine(const FinishedBox& box) {
    QString outcome = OutcomeWords(box.outcome);
    if (!box.detail.isEmpty() && box.outcome != BoxOutcome::Current) {
        outcome += ": " + box.detail;
    }
    return QString("%1  %2 hw %3 sw %4 oui %5  %6  %7 s\n")
        .arg(box.port, Field(box.box, "model"), Field(box.box, "hardware"),
             Field(box.box, "software"), Field(box.box, "oui"), outcome)
        .arg(box.seconds, 0, 'f', 2);
}

void Print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// Why a port takes no boxes, as a line of standard error; a port that does not open is named as
// one run names it.
QString ProblemLine(const PortView& view) {
    if (view.problem.startsWith("cannot open ")) {
        return QString("%1: %2\n").arg(ProgramName, view.problem);
    }
    return QString("%1: %2: %3\n").arg(ProgramName, view.port, view.problem);
}

}  // namespace

int RunStation(const StationOptions& options, bool window, RecordFile* recordFile) {
    Station station(options);
#ifdef STB_LIVE_STATE
    // With a database, what the tiles show goes there too, for the fleet's live view.
    std::unique_ptr<StationLive> live;
    if (!options.database.empty()) {
        const QString name =
            options.stationName.isEmpty() ? QSysInfo::machineHostName() : options.stationName;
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
    QObject::connect(&station, &Station::BoxFinished,
                     [](const FinishedBox& box) { Print(stdout, BoxLine(box)); });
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
        }
    }
    return station.ExitStatus();
}

}  // namespace station
