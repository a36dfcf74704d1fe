#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/SerialLink.h"
#include "session/RecordFile.h"
#include "upgrade/Upgrader.h"

// The name a stage has in the run's record, and in the events of a run that a station drives.
const char* StageName(upgrade::Stage stage);

// The record of one run (--record FILE): one line of JSON that a workshop appends to its log of
// every box, in a file that several copies of the program share.
//
// It is gathered as the run goes, from what the technician is shown (the log's lines and the error
// boxes) and from the upgrade's facts and stages, and composed once the run has ended. The upgrade
// itself reads no clock: the stages are timed here, as the upgrade enters them. The supervisor's
// access sequence is never part of it.
//
// Fields: "run", the run's id (a UUID: the key under which a database keeps it); "stationName",
// the name of the PC or station that ran it; "start" and "end" (ISO 8601, UTC); "port";
// "package" (folder, and once it has been read: oui, model, hardware, software, imageSize,
// blocks, and sha256, the SHA-256 of rom.bin in lowercase hex; with a library, the package
// chosen for the box, null while none is, and "library" names the library's folder); "box", what
// the box said it is, the fields the machine check read (oui, model, hardware, software);
// "outcome", one of
//   "upgraded"
//   "refused"        with "notice", the notice that told the technician, and "alreadyCurrent":
//                    true when the box already runs the package's software
//   "failed"         with "lastLogLine", the log line that says where
//   "interrupted"    with "signal" and "stage"
//   "start-up error" with "error": the error box's text, or why the port did not open
//   "closed"         the window was closed before a box answered
// and "blocksSent", "resends", "transferSeconds" and "flashSeconds" (null when the run never
// reached that stage; "supervisor": true for a supervisor upgrade). Where the port's adapter has a
// latency timer: "latencyMs", and "latencyHint" where that timer costs each block time.
class RunRecord {
public:
    // `run` is the run's id, `stationName` the station's or PC's name.
    RunRecord(QString port, std::filesystem::path packageFolder, QString run = {},
              QString stationName = {});

    // A log line, and the text of an error box, as the transcript shows them.
    void NoteLogLine(std::string_view line) { lastLogLine_ = line; }
    void NoteErrorBox(std::string_view text);
    // The upgrade has entered a stage.
    void NoteStage(upgrade::Stage stage);
    // The latency timer of the port's adapter, and the hint it earned (empty: none).
    void NoteLatency(int timerMs, std::string hint);
    // The SHA-256 of an image of the run's package, where it is already known (a station's run
    // has checked its images against those the station read), so that it is not taken again.
    void NoteImageDigest(std::span<const std::uint8_t> image, const std::string& sha256);

    // The stage the run was in when it ended: the last one before the verdict, or the one it is
    // still in.
    upgrade::Stage StageReached() const { return beforeEnd_; }
    // The first error box's text, as the transcript shows it; empty while none was shown.
    const std::string& FirstErrorBox() const { return firstErrorBox_; }

    // The record's line, ending in a line feed. `signal` is the signal that interrupted the run,
    // or 0; `portProblem` why the port did not open, if it did not.
    QByteArray Compose(const upgrade::Upgrader& upgrader, int signal,
                       const std::string& portProblem) const;

private:
    using Clock = std::chrono::steady_clock;
    std::optional<double> Seconds(upgrade::Stage stage, Clock::time_point end) const;
    // The image's SHA-256, taken once a run: the record is composed at every stage of a station's
    // run, and hashing an image of 512 KiB costs more than sending all of its blocks.
    const QString& ImageDigest(std::span<const std::uint8_t> image) const;

    QString port_;
    std::filesystem::path folder_;
    QString run_;
    QString stationName_;
    QDateTime start_;
    std::map<upgrade::Stage, Clock::time_point> entered_;
    upgrade::Stage current_ = upgrade::Stage::Starting;
    upgrade::Stage beforeEnd_ = upgrade::Stage::Starting;
    std::string lastLogLine_;
    std::string firstErrorBox_;
    std::optional<int> latencyMs_;
    std::string latencyHint_;
    // The digests of the images so far, by where each is held: a run reads its package once,
    // and holds its images unchanged until its end.
    using HeldImage = std::pair<const std::uint8_t*, std::size_t>;
    mutable std::vector<std::pair<HeldImage, QString>> digests_;
};
