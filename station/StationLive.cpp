/*
 * Mirrors a station's state into a live publisher: each port's view becomes a row and the
 * station's totals become a counts document. It follows the ports present at construction and
 * those added later, republishing a port on each of its changes and every port plus the totals on
 * each finished box. The publisher's callbacks arrive on its own thread and are queued onto this
 * object's thread as signals. It also keeps, per port, how many boxes failed in a row.
 */
#include "station/StationLive.h"

#include <QJsonDocument>
#include <QSysInfo>

namespace station {
namespace {

// A box's text may hold a NUL, which the server's text and JSON cannot: it shows as U+FFFD.
QString Printable(QString text) {
    return text.replace(QChar(0), QChar(0xFFFD));
}

std::string Text(const QString& text) {
    return Printable(text).toStdString();
}

std::string Json(const QJsonObject& object) {
    QJsonObject clean;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Only top-level keys and string values are cleaned; nested objects and arrays pass
        // through unchanged.
        clean[Printable(it.key())] =
            it.value().isString() ? QJsonValue(Printable(it.value().toString())) : it.value();
    }
    return QJsonDocument(clean).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

fleet::LivePort StationLive::Row(const PortView& view, int failuresInRow) {
    fleet::LivePort row;
    row.stage = Text(view.stage);
    row.box = Json(view.box);
    row.download = view.download;
    row.flash = view.flash;
    // A port with no outcome yet sends an empty outcome.
    row.outcome = view.outcome ? StationWords(*view.outcome) : "";
    row.detail = Text(view.detail);
    row.problem = Text(view.problem);
    row.present = view.present;
    row.failuresInRow = failuresInRow;
    row.counts = Json(view.tally.Json());
    return row;
}

StationLive::StationLive(Station& station, const QString& conninfo, const QString& name)
    : station_(station),
      publisher_(std::make_unique<fleet::LivePublisher>(
          conninfo.toStdString(), Text(name), QSysInfo::machineHostName().toStdString())) {
    // The publisher's thread tells; the station's thread hears.
    publisher_->OnConnection([this](bool connected, const std::string& why) {
        // Queued, so that the signal is emitted on this object's thread; why is copied into a
        // QString before it crosses threads.
        QMetaObject::invokeMethod(
            this,
            [this, connected, why = QString::fromStdString(why)] {
                emit Connection(connected, why);
            },
            Qt::QueuedConnection);
    });
    // Forwarded the same way as the connection's state.
    publisher_->OnNamesakes([this](int others) {
        QMetaObject::invokeMethod(
            this, [this, others] { emit Namesakes(others); }, Qt::QueuedConnection);
    });
    // Each port's changes, as they come: only the port that changed is looked at.
    for (PortRunner* port : station_.Ports()) {
        // Ports added later are followed through PortAdded.
        Follow(port);
    }
    connect(&station_, &Station::PortAdded, this, &StationLive::Follow);
    connect(&station_, &Station::BoxFinished, this, &StationLive::Finished);
    Publish();
}

void StationLive::Follow(PortRunner* port) {
    connect(port, &PortRunner::Changed, this, [this, port] { PublishPort(*port); });
    // Published at once, so that a port's row exists before its first change.
    PublishPort(*port);
}

void StationLive::PublishPort(const PortRunner& port) {
    const PortView& view = port.View();
    // A port with no finished box yet has 0 failures in a row.
    const auto failures = failuresInRow_.find(view.port);
    publisher_->SetPort(Text(view.port),
                        Row(view, failures != failuresInRow_.end() ? failures->second : 0));
}

StationLive::~StationLive() {
    // The last state is handed over before the publisher is destroyed.
    Publish();
    // The publisher writes the station's end; what it tells from now on has no one to hear.
    publisher_.reset();
}

void StationLive::Finished(const FinishedBox& box) {
    // Interrupted leaves the count as it is: Failed, Failed, Interrupted, Failed gives 3, and any
    // other outcome then resets it to 0.
    int& failures = failuresInRow_[box.port];
    if (box.outcome == RunOutcome::Failed) {
        ++failures;
    } else if (box.outcome != RunOutcome::Interrupted) {
        failures = 0;
    }
    Publish();
}

void StationLive::Publish() {
    for (const PortRunner* port : station_.Ports()) {
        PublishPort(*port);
    }
    publisher_->SetCounts(Json(station_.Total().Json()));
}

}  // namespace station
