#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "link/PortList.h"
#include "package/Library.h"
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
    // Appends a line to the record file (the box of a run that ended without writing its own, or
    // one whose run could not write it), waiting for another writer's lock up to `patience`;
    // false with the error when it could not. Unset without a record file.
    std::function<bool(const QByteArray& line, std::string& error,
                       std::chrono::milliseconds patience)>
        appendRecord;
    // The record file as the station names it.
    QString recordShown;
    // The library as the station read it at its start: its packages' images are what every run
    // sends. Unset: each run reads the package.
    std::shared_ptr<const package::Library> library;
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
    // With a library: "Package library FOLDER: N packages"; empty for a package alone.
    QString LibraryText() const;
    // The name the records and the fleet's live view give this station: the one it was given, or
    // the host's.
    QString Name() const;
    // StationDoneExitStatus when every box was upgraded or already current,
    // StationNotDoneExitStatus when any was not (or the package cannot be used, or the runs
    // cannot be started);
    // RecordLostExitStatus in place of either when a box's record could not be written.
    int ExitStatus() const;
    // The station's own summary could not be written either.
    void NoteRecordLost() { recordLost_ = true; }
    // Tries once more to write the box records that could not be written, each waiting for
    // another writer's lock up to `patience`; those written are no longer lost.
    void RetryLostRecords(std::chrono::milliseconds patience);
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
    // How often a box record that could not be written is tried again while the station runs,
    // and how long each try waits for another writer's lock: short, so that the station's event
    // loop, and with it every port, is never held up.
    static constexpr int RecordRetryMs = 2000;
    static constexpr std::chrono::milliseconds RecordRetryPatience{200};

signals:
    void Changed();
    void BoxFinished(const station::FinishedBox& box);
    void PortAdded(station::PortRunner* port);
    void Ended();
    // What Records() tells has changed.
    void RecordsChanged();
    // The record of the box on `port` that could not be written has been written after all.
    void RecordKept(const QString& port);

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
    // With a library: the boxes by the package they were given, "-" for those given none.
    std::map<QString, Tally> byPackage_;
    std::vector<digest::ExpectedImage> images_;
    QDateTime start_;
    bool stopping_ = false;
    bool ended_ = false;
    bool recordLost_ = false;
    // Box records that could not be written yet, with their ports, tried again every
    // RecordRetryMs.
    struct LostRecord {
        QString port;
        QByteArray line;
    };
    std::vector<LostRecord> lostRecords_;
    QTimer recordRetry_;
    QString packageError_;
    QString startError_;
    records::Deliverer::State records_;
    // Declared last: its thread ends before anything it reports to goes.
    std::unique_ptr<records::Deliverer> deliverer_;
};

// The line of a finished box on standard output: port, box, outcome, seconds, two blanks between
// them. What came from the box is escaped, so that it can neither break the line nor drive the
// terminal.
QString BoxLine(const FinishedBox& box);
// Text from a box or a package as one line of a terminal: each control character (C0, DEL and
// C1) written as \x and two hex digits.
QString EscapedText(const QString& text);

// Runs a station, with or without its window, inside the program's Qt application object (a
// window one for the window); returns the exit status. The record file, null without one, takes
// the session's summary once every run has ended, and the record of a box whose run could not
// write its own; options.record names it to the runs.
int RunStation(const StationOptions& options, bool window, RecordFile* recordFile);

}  // namespace station
