#include "station/Station.h"

#include <QJsonObject>
#include <cstdio>
#include <utility>

namespace station {

Station::Station(StationOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), start_(QDateTime::currentDateTimeUtc()) {
    if (!options_.listPorts) {
        options_.listPorts = [] { return SystemPorts(); };
    }
    connect(&poll_, &QTimer::timeout, this, &Station::PollPorts);
}

Station::~Station() {
    deliverer_.reset();
}

void Station::Start() {
    if (!options_.database.empty() && !deliverer_) {
        // What waits from an earlier session goes first; every finished box's record after it.
        deliverer_ = std::make_unique<records::Deliverer>(
            options_.database, options_.recordFile,
            [this] {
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
    runner->SetStationName(options_.stationName);
    ports_.push_back(runner);
    connect(runner, &PortRunner::Changed, this, &Station::Changed);
    connect(runner, &PortRunner::BoxFinished, this, &Station::Finished);
    connect(runner, &PortRunner::Idle, this, &Station::CheckEnd);
    connect(runner, &PortRunner::PackageRefused, this, [this](const QString& error) {
        if (packageError_.isEmpty()) {
            packageError_ = error;
            std::fprintf(stderr, "stb-downloader: the package cannot be used: %s\n",
                         error.toLocal8Bit().constData());
        }
        StopAll();
    });
    connect(runner, &PortRunner::RunsCannotStart, this, [this](const QString& why) {
        if (startError_.isEmpty()) {
            startError_ = why;
            std::fprintf(stderr, "stb-downloader: the station cannot start its runs: %s\n",
                         why.toLocal8Bit().constData());
        }
        StopAll();
    });
    emit PortAdded(runner);
    runner->Start();
    return runner;
}

void Station::PollPorts() {
    if (stopping_) {
        return;
    }
    const std::vector<PortRecord> system = options_.listPorts();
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
            runner->SetAdapter(!record->serialNumber.isEmpty() ? record->serialNumber
                                                               : record->stablePath);
        }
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

void Station::Finished(const FinishedBox& box) {
    total_.Add(box.outcome);
    if (deliverer_) {
        deliverer_->Poke();
    }
    emit BoxFinished(box);
    if (options_.boxes && total_.Total() >= *options_.boxes) {
        StopAll();
    }
}

void Station::StopAll() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    poll_.stop();
    for (PortRunner* runner : ports_) {
        runner->Finish();
    }
    CheckEnd();
}

void Station::Interrupt(int signal) {
    stopping_ = true;
    poll_.stop();
    for (PortRunner* runner : ports_) {
        runner->Interrupt(signal);
    }
    CheckEnd();
}

void Station::CheckEnd() {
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
        if (!runner->Package().isEmpty()) {
            return runner->Package();
        }
    }
    return {};
}

int Station::ExitStatus() const {
    const bool allGood = total_.refused + total_.failed + total_.interrupted == 0;
    return allGood && packageError_.isEmpty() && startError_.isEmpty() ? 0 : 1;
}

QString Station::Summary() const {
    QString text = QString("station: %1 boxes: %2\n").arg(total_.Total()).arg(total_.Text());
    for (const PortRunner* runner : ports_) {
        text += QString("  %1: %2\n").arg(runner->View().port, runner->View().tally.Text());
    }
    if (deliverer_) {
        text += QString("records waiting for the database: %1").arg(records_.waiting);
        text += records_.waiting > 0 && !records_.problem.empty()
                    ? " (" + QString::fromStdString(records_.problem) + ")\n"
                    : QString("\n");
    }
    return text;
}

QJsonObject Station::SummaryRecord() const {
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
    return {{"station", station}};
}

std::optional<records::Deliverer::State> Station::Records() const {
    if (!deliverer_) {
        return std::nullopt;
    }
    return records_;
}

void Station::FlushRecords() {
    if (deliverer_) {
        records_ = deliverer_->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(
            records::ConnectTimeout + 2 * records::StatementTimeout + std::chrono::seconds(2)));
        emit RecordsChanged();
    }
}

}  // namespace station
