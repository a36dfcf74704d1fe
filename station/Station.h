#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "link/PortList.h"
#include "records/Deliverer.h"
#include "session/RecordFile.h"
#include "station/PortRunner.h"

// stb-downloader --station: one program for a workshop's bench. Every port upgrades box after
// box, each box in a run of its own (PortRunner), side by side with the other ports.
namespace station {

struct StationOptions {
    // The ports to use; empty: every serial adapter present, and those plugged in later.
    QStringList ports;
    std::optional<int> boxes;
    QString folder;
    // The folder as the runs are given it, where it is not `folder`: "." when the station has
    // made the package folder its working folder, so that a name that is not text reaches them
    // as the bytes it is.
    QString runFolder;
    QString record;
    // This program, which runs each box.
    QString program;
    // The name the records give this station (empty: the host's), the database they go to
    // (empty: none) and the record file they are delivered from.
    QString stationName;
    std::string database;
    std::filesystem::path recordFile;
    // The system's serial ports, looked at for adapters plugged in or out; the system's own list
    // unless set.
    std::function<std::vector<PortRecord>()> listPorts;
};

class Station final : public QObject {
    Q_OBJECT

public:
    explicit Station(StationOptions options, QObject* parent = nullptr);
    ~Station() override;

    // Starts every port's first run, and the watch for adapters.
    void Start();
    // Passes a signal on to every run; the station ends once they have.
    void Interrupt(int signal);

    const std::vector<PortRunner*>& Ports() const { return ports_; }
    // Whether every run has ended after a signal, --boxes or a package that cannot be used.
    bool Over() const { return ended_; }
    const Tally& Total() const { return total_; }
    // The package as the runs read it, once one has.
    QJsonObject Package() const;
    // 0 when every box was upgraded or already current, 1 when any was not (or the package
    // cannot be used, or the runs cannot be started).
    int ExitStatus() const;
    // The session's summary: a line for all, then a line per port.
    QString Summary() const;
    QJsonObject SummaryRecord() const;
    // With a database: how many records wait for it and why, as the delivery thread last told.
    std::optional<records::Deliverer::State> Records() const;
    // The records' last try before the summary: at once, waiting up to the connection's timeouts.
    void FlushRecords();

    // How often the system's serial ports are looked at for adapters plugged in or out, when no
    // ports were given.
    static constexpr int PortPollMs = 1500;

signals:
    void Changed();
    void BoxFinished(const station::FinishedBox& box);
    void PortAdded(station::PortRunner* port);
    void Ended();
    // What Records() tells has changed.
    void RecordsChanged();

private:
    PortRunner* AddPort(const QString& port);
    void PollPorts();
    void Finished(const FinishedBox& box);
    void CheckEnd();
    void StopAll();

    StationOptions options_;
    std::vector<PortRunner*> ports_;
    QTimer poll_;
    Tally total_;
    QDateTime start_;
    bool stopping_ = false;
    bool ended_ = false;
    QString packageError_;
    QString startError_;
    records::Deliverer::State records_;
    // Declared last: its thread ends before anything it reports to goes.
    std::unique_ptr<records::Deliverer> deliverer_;
};

// Runs a station, with or without its window, inside the program's Qt application object (a
// window one for the window); returns the exit status. The record file, null without one, takes
// the session's summary once every run has ended; options.record names it to the runs.
int RunStation(const StationOptions& options, bool window, RecordFile* recordFile);

}  // namespace station
