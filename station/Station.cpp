/*
 * Runs one upgrade run per serial port side by side, counts every finished box and decides when
 * the session ends and with what exit status. Ports are either the fixed list from the options or
 * the adapters found by polling the system's list, whose runners are then marked present or
 * absent. Each PortRunner reports changes, finished boxes, idleness and fatal package or start
 * errors. Finished counts the box, writes or queues its record line, pokes the database deliverer
 * and may stop everything. StopAll or Interrupt sets stopping_, and CheckEnd emits Ended once no
 * runner is still active.
 */
#include "station/Station.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <cstdio>
#include <utility>

#include "session/Program.h"
#include "station/StationOutput.h"

namespace station {

Station::Station(StationOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), start_(QDateTime::currentDateTimeUtc()) {
    // A caller may replace the port listing; when it does not, the system's own list is polled.
    if (!options_.listPorts) {
        options_.listPorts = [] { return SystemPorts(); };
    }
    connect(&poll_, &QTimer::timeout, this, &Station::PollPorts);
    // The timer's retries wait only briefly for the lock, so that the event loop that drives every
    // port is not held up.
    connect(&recordRetry_, &QTimer::timeout, this,
            [this] { RetryLostRecords(RecordRetryPatience); });
    if (options_.library) {
        // Each image's digest is worked out once here and handed to every runner that AddPort
        // creates.
        for (const package::LibraryPackage& package : options_.library->Packages) {
            images_.push_back({package.Name, digest::ImageSha256(package.Image)});
        }
    }
}

QString Station::LibraryText() const {
    // An empty result also tells Finished and SummaryRecord to keep no per-package tallies.
    if (!options_.library || !options_.library->IsLibrary) {
        return {};
    }
    return QString("Package library %1: %2 packages")
        .arg(EscapedText(options_.folder))
        .arg(options_.library->Packages.size());
}

QString Station::Name() const {
    return options_.stationName.isEmpty() ? QSysInfo::machineHostName() : options_.stationName;
}

namespace {

// A package as the station's summary names it: its folder's name in the library.
QString PackageName(const QString& folder) {
    // The name is the last path part, with backslashes treated as slashes: "lib\\pkgA/v2" gives
    // "v2"; an empty folder gives "-".
    return folder.isEmpty() ? QStringLiteral("-")
                            : EscapedText(QString(folder).replace('\\', '/').section('/', -1));
}

}  // namespace

Station::~Station() {
    // Ends the delivery thread in the body, while the members and the QObject that its callback
    // queues calls to still exist.
    deliverer_.reset();
}

void Station::Start() {
    // Only the first Start creates the deliverer; its report callback runs on the delivery thread.
    if (!options_.database.empty() && !deliverer_) {
        // What waits from an earlier session goes first; every finished box's record after it.
        deliverer_ = std::make_unique<records::Deliverer>(
            options_.database, options_.recordFile,
            [this] {
                // Queued, so that records_ is only written on this object's thread.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (deliverer_) {
                            records_ = deliverer_->Now();
                            emit RecordsChanged();
                            emit Changed();
                        }
                    },
                    Qt::QueuedConnection);
            },
            [](const std::string& report) {
                std::fprintf(stderr, "stb-downloader: %s\n", report.c_str());
                std::fflush(stderr);
            });
    }
    for (const QString& port : options_.ports) {
        AddPort(port);
    }
    // One poll at once sets the named ports' adapters, or adds every adapter present when no ports
    // were named.
    PollPorts();
    // Ports given by name stay; only the adapters found by the listing come and go.
    if (options_.ports.isEmpty()) {
        poll_.start(PortPollMs);
    }
}

PortRunner* Station::AddPort(const QString& port) {
    auto* runner = new PortRunner(
        port, options_.program, options_.runFolder.isEmpty() ? options_.folder : options_.runFolder,
        options_.record, this);
    // The options' name is passed as given, even when empty; Name() is what falls back to the
    // host's.
    runner->SetStationName(options_.stationName);
    // The runner is stored before it starts, so that CheckEnd and Summary see it from its first
    // signal.
    ports_.push_back(runner);
    runner->ExpectImages(images_);
    connect(runner, &PortRunner::Changed, this, &Station::Changed);
    connect(runner, &PortRunner::BoxFinished, this, &Station::Finished);
    connect(runner, &PortRunner::Idle, this, &Station::CheckEnd);
    connect(runner, &PortRunner::PackageRefused, this, [this](const QString& error) {
        // Only the first refusal is reported and kept for ExitStatus, but each refusal calls
        // StopAll, which ignores repeats.
        if (packageError_.isEmpty()) {
            packageError_ = error;
            StandardError().Write(
                QString("%1: the package cannot be used: %2\n").arg(ProgramName, error));
        }
        StopAll();
    });
    connect(runner, &PortRunner::RunsCannotStart, this, [this](const QString& why) {
        if (startError_.isEmpty()) {
            startError_ = why;
            StandardError().Write(
                QString("%1: the station cannot start its runs: %2\n").arg(ProgramName, why));
        }
        StopAll();
    });
    // Emitted before Start, so that a listener that connects to the runner on this signal hears
    // its first changes.
    emit PortAdded(runner);
    runner->Start();
    return runner;
}

void Station::PollPorts() {
    if (stopping_) {
        return;
    }
    const std::vector<PortRecord> system = options_.listPorts();
    // A runner's port may be the device name or its stable path, so either one matches.
    const auto find = [&system](const QString& name) -> const PortRecord* {
        for (const PortRecord& record : system) {
            if (record.name == name ||
                (!record.stablePath.isEmpty() && record.stablePath == name)) {
                return &record;
            }
        }
        return nullptr;
    };
    for (PortRunner* runner : ports_) {
        const PortRecord* record = find(runner->View().port);
        if (record != nullptr) {
            // The adapter is known by its serial number, or by its stable path when the number is
            // empty.
            runner->SetAdapter(!record->serialNumber.isEmpty() ? record->serialNumber
                                                               : record->stablePath);
        }
        // Named ports are never marked absent; only polled ones come and go.
        if (options_.ports.isEmpty()) {
            runner->SetPresent(record != nullptr);
        }
    }
    if (!options_.ports.isEmpty()) {
        return;
    }
    for (const PortRecord& record : system) {
        // A USB adapter has a stable path; the machine's own serial ports are left out, and so
        // is the kernel's console, whatever adapter it is on.
        if ((record.stablePath.isEmpty() && !record.vendorId) || record.console) {
            continue;
        }
        // Runners are named by the stable path when there is one, so that the next poll's
        // comparison finds them again.
        const QString name = !record.stablePath.isEmpty() ? record.stablePath : record.name;
        bool known = false;
        for (const PortRunner* runner : ports_) {
            known = known || runner->View().port == name;
        }
        if (!known) {
            AddPort(name)->SetAdapter(!record.serialNumber.isEmpty() ? record.serialNumber
                                                                     : record.stablePath);
        }
    }
}

void Station::Finished(const FinishedBox& finished) {
    // A copy, because the lost-record fields may be filled in before the box is passed on.
    FinishedBox box = finished;
    const auto lineOf = [](const QJsonObject& record) {
        return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    };
    // Every box counted has its record line: the station writes the one its run could not.
    QByteArray lost;
    // When the station can append, it writes the box's record itself; on failure the box is marked
    // lost with the file name and the error, and the line is kept.
    if (!box.record.isEmpty() && options_.appendRecord) {
        std::string error;
        if (!options_.appendRecord(lineOf(box.record), error, RecordRetryPatience)) {
            box.recordLost = RecordLostEvent{options_.recordShown, QString::fromStdString(error)};
            lost = lineOf(box.record);
        }
    } else if (box.recordLost && !box.lostRecord.isEmpty()) {
        // Otherwise the run reported that it lost its own record and handed the station the line.
        lost = lineOf(box.lostRecord);
    }
    // A line that could not be written is kept and tried again while the station runs.
    if (box.recordLost && !lost.isEmpty() && options_.appendRecord) {
        // A line is queued for retries only when an append function exists; without one,
        // recordLost_ stays set and ExitStatus reports it.
        lostRecords_.push_back({box.port, lost});
        if (!recordRetry_.isActive()) {
            recordRetry_.start(RecordRetryMs);
        }
    } else if (box.recordLost) {
        recordLost_ = true;
    }
    total_.Add(box.outcome);
    if (!LibraryText().isEmpty()) {
        byPackage_[PackageName(box.package)].Add(box.outcome);
    }
    if (deliverer_) {
        deliverer_->Poke();
    }
    emit BoxFinished(box);
    // With a limit of 5, the fifth finished box starts the stop; boxes that finish while the runs
    // end are still counted.
    if (options_.boxes && total_.Total() >= *options_.boxes) {
        StopAll();
    }
}

void Station::StopAll() {
    // A second call does nothing, so that every refusal and the box limit may each call it.
    if (stopping_) {
        return;
    }
    stopping_ = true;
    poll_.stop();
    for (PortRunner* runner : ports_) {
        runner->Finish();
    }
    // Checked at once, because a station with no active runner gets no Idle signal.
    CheckEnd();
}

void Station::Interrupt(int signal) {
    // Not guarded like StopAll: each signal is passed on to every runner.
    stopping_ = true;
    poll_.stop();
    for (PortRunner* runner : ports_) {
        runner->Interrupt(signal);
    }
    CheckEnd();
}

void Station::CheckEnd() {
    // Ended is emitted at most once, and only after a stop or interrupt, once no runner is still
    // active.
    if (!stopping_ || ended_) {
        return;
    }
    for (const PortRunner* runner : ports_) {
        if (runner->Active()) {
            return;
        }
    }
    ended_ = true;
    emit Ended();
}

QJsonObject Station::Package() const {
    for (const PortRunner* runner : ports_) {
        // The first runner in port order that has read a package answers.
        if (!runner->Package().isEmpty()) {
            return runner->Package();
        }
    }
    return {};
}

void Station::RetryLostRecords(std::chrono::milliseconds patience) {
    // Lines are tried in the order they were lost; erase hands back the next one, so none is
    // skipped.
    for (auto record = lostRecords_.begin(); record != lostRecords_.end();) {
        std::string error;
        if (options_.appendRecord(record->line, error, patience)) {
            const QString port = record->port;
            record = lostRecords_.erase(record);
            emit RecordKept(port);
        } else {
            ++record;
        }
    }
    if (lostRecords_.empty()) {
        // The timer runs only while something is still queued; Finished starts it again.
        recordRetry_.stop();
    }
}

int Station::ExitStatus() const {
    bool allDone = packageError_.isEmpty() && startError_.isEmpty();
    for (const RunOutcome outcome : StationOutcomes) {
        // Each listed outcome either counts as done or must have no box at all: one box with an
        // outcome that is not done makes the station not done.
        allDone = allDone && (StationDone(outcome) || total_.Count(outcome) == 0);
    }
    // A lost record takes precedence over either other status.
    if (recordLost_ || !lostRecords_.empty()) {
        return RecordLostExitStatus;
    }
    return allDone ? StationDoneExitStatus : StationNotDoneExitStatus;
}

QString EscapedText(const QString& text) {
    QString escaped;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        // Tab 0x09 becomes "\x09" and U+0085 becomes "\x85"; everything from U+00A0 up is kept as
        // it is.
        if (unit < 0x20 || (unit >= 0x7f && unit < 0xa0)) {
            escaped += QString::asprintf("\\x%02x", static_cast<unsigned>(unit));
        } else {
            escaped += c;
        }
    }
    return escaped;
}

namespace {

QString Field(const QJsonObject& box, const char* name) {
    const QString value = box.value(name).toString();
    // A missing or non-string field also reads as empty, and so as "-".
    return value.isEmpty() ? QStringLiteral("-") : EscapedText(value);
}

}  // namespace

QString BoxLine(const FinishedBox& box) {
    QString outcome = StationWords(box.outcome);
    // An already-current box shows no detail.
    if (!box.detail.isEmpty() && box.outcome != RunOutcome::AlreadyCurrent) {
        outcome += ": " + EscapedText(box.detail);
    }
    return QString("%1  %2 hw %3 sw %4 oui %5  %6  %7 s\n")
        .arg(EscapedText(box.port), Field(box.box, "model"), Field(box.box, "hardware"),
             Field(box.box, "software"), Field(box.box, "oui"), outcome)
        .arg(box.seconds, 0, 'f', 2);
}

QString Station::Summary() const {
    QString text = QString("station: %1 boxes: %2\n").arg(total_.Total()).arg(total_.Text());
    for (const PortRunner* runner : ports_) {
        text += QString("  %1: %2\n").arg(runner->View().port, runner->View().tally.Text());
    }
    for (const auto& [package, tally] : byPackage_) {
        text += QString("  %1: %2\n").arg(package, tally.Text());
    }
    if (deliverer_) {
        text += QString("records waiting for the database: %1").arg(records_.waiting);
        // The reason is shown only while records are still waiting.
        text += records_.waiting > 0 && !records_.problem.empty()
                    ? " (" + QString::fromStdString(records_.problem) + ")\n"
                    : QString("\n");
    }
    return text;
}

QJsonObject Station::SummaryRecord() const {
    QJsonObject packages;
    for (const auto& [package, tally] : byPackage_) {
        packages[package] = tally.Json();
    }
    QJsonObject ports;
    for (const PortRunner* runner : ports_) {
        ports[runner->View().port] = runner->View().tally.Json();
    }
    QJsonObject station{{"start", start_.toString(Qt::ISODateWithMs)},
                        {"end", QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                        {"folder", options_.folder},
                        {"ports", ports},
                        {"total", total_.Json()}};
    if (deliverer_) {
        station["recordsWaiting"] = records_.waiting;
    }
    if (!LibraryText().isEmpty()) {
        station["packages"] = packages;
    }
    return {{"station", station}};
}

std::optional<records::Deliverer::State> Station::Records() const {
    if (!deliverer_) {
        // Without a database there is no state to tell, rather than a zero count.
        return std::nullopt;
    }
    return records_;
}

void Station::FlushRecords() {
    if (deliverer_) {
        // Blocks this thread for up to the connect timeout, two statement timeouts and two more
        // seconds.
        records_ = deliverer_->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(
            records::ConnectTimeout + 2 * records::StatementTimeout + std::chrono::seconds(2)));
        emit RecordsChanged();
    }
}

}  // namespace station
