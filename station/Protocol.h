#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session/ImageDigest.h"
#include "session/RunOutcome.h"
#include "upgrade/Upgrader.h"

// The words between a station and the run it starts for each box, defined here once: the run
// writes them (EventStream), the station reads them (RunReader), and both build and read them
// through Encode and Decode.
//
//   station -> run   the command line (RunArguments):
//                      --no-window --port PORT --events [--after-box] [--record FILE]
//                      [--run UUID] [--station-name NAME]
//                      [--image-sha256 SHA256[:PACKAGE]]... -- FOLDER
//                    and later, on the run's standard input, the station's word (StationWord):
//                      a signal's number and a line feed
//   run -> station   on standard output, one JSON object a line, each with one key, its kind:
//                      {"line": TEXT}  {"lineBytes": BASE64}  {"tick": N}  {"waiting": BOOL}
//                      {"stage": NAME}  {"package": {...}}  {"box": {...}}  {"size": TEXT}
//                      {"download": PERCENT}  {"flash": PERCENT}
//                      {"portNotOpened": {"port": PORT, "reason": TEXT, "inUse": BOOL}}
//                      {"portLost": {"port": PORT, "reason": TEXT, "line": TEXT}}
//                      {"packageRefused": {"error": TEXT}}
//                      {"recordLost": {"file": FILE, "error": TEXT}}
//                      {"end": {"outcome": WORD, "alreadyCurrent": BOOL, "status": N,
//                               "record": {...}}}
//
// The words only grow: a new kind or a new field is added, none is renamed or given another
// meaning, so that whoever reads a run's events today reads tomorrow's. A reader passes over a
// kind it does not know (Decode gives nothing) and a field it does not know. The station decides
// nothing from the wording of a line: what it acts on comes as a kind of its own.
namespace station {

// A line of the run's transcript, exactly as the console writes it (log lines, "notice: ...",
// "error: ...", "Interrupted ..."), as bytes: one that is not UTF-8 goes as lineBytes.
struct LineEvent {
    QByteArray text;
    bool operator==(const LineEvent&) const = default;
};
// The count-th greeting tick: the run is alive while it waits for a box.
struct TickEvent {
    int count = 0;
    bool operator==(const TickEvent&) const = default;
};
// With --after-box: whether the last box still answered the greeting.
struct WaitingEvent {
    bool lastBoxThere = false;
    bool operator==(const WaitingEvent&) const = default;
};
// The run entered a stage, named as the record names it.
struct StageEvent {
    upgrade::Stage stage = upgrade::Stage::Starting;
    bool operator==(const StageEvent&) const = default;
};
// The package once read, and what the box said it is as it grows, each as the run record names
// its fields.
struct PackageEvent {
    QJsonObject package;
    bool operator==(const PackageEvent&) const = default;
};
struct BoxEvent {
    QJsonObject box;
    bool operator==(const BoxEvent&) const = default;
};
// The size label, and the two bars.
struct SizeEvent {
    QString text;
    bool operator==(const SizeEvent&) const = default;
};
struct DownloadEvent {
    int percent = 0;
    bool operator==(const DownloadEvent&) const = default;
};
struct FlashEvent {
    int percent = 0;
    bool operator==(const FlashEvent&) const = default;
};
// The port did not open, and why (as the run says it on standard error); whether another program
// has it.
struct PortNotOpenedEvent {
    QString port;
    QString reason;
    bool inUse = false;
    bool operator==(const PortNotOpenedEvent&) const = default;
};
// The port, once open, was lost: why, and the log's line that said so (which it follows). A link
// that a signal or the station's word closed is not lost.
struct PortLostEvent {
    QString port;
    QString reason;
    QString line;
    bool operator==(const PortLostEvent&) const = default;
};
// The package cannot be used: the error box's text. Every run would end the same way.
struct PackageRefusedEvent {
    QString error;
    bool operator==(const PackageRefusedEvent&) const = default;
};
// The run has ended: its outcome, its exit status and its record (empty if it could not be
// composed). The last event of every run that ends by itself.
struct EndEvent {
    RunOutcome outcome = RunOutcome::Failed;
    int status = 0;
    QJsonObject record;
    bool operator==(const EndEvent&) const = default;
};

// The run's record could not be written to the record file (a full disk, a file size limit):
// the file as the run names it, and why. Just before the end, whose status then says so too.
struct RecordLostEvent {
    QString file;
    QString error;
    bool operator==(const RecordLostEvent&) const = default;
};

// One event; its kind is which of these it holds. A new kind is added at the end.
using Event = std::variant<LineEvent, TickEvent, WaitingEvent, StageEvent, PackageEvent, BoxEvent,
                           SizeEvent, DownloadEvent, FlashEvent, PortNotOpenedEvent, PortLostEvent,
                           PackageRefusedEvent, EndEvent, RecordLostEvent>;

// The event's key on the wire: "line" (or "lineBytes"), "tick", ..., "end".
const char* KindName(const Event& event);

// The event as its line, with the line feed.
QByteArray Encode(const Event& event);
// The event a line holds (with or without its line feed); nothing for a line that is not one, or
// of a kind this program does not know.
std::optional<Event> Decode(QByteArrayView line);

// What a station asks of one box's run.
struct RunRequest {
    QString port;
    QString folder;
    // The record file, or empty.
    QString record;
    // First greet until the last box, still connected, has gone.
    bool afterBox = false;
    // The run's id in its record, chosen by the station; the station's name in the records
    // (empty: the host's).
    QString runId;
    QString stationName;
    // The images the station read at its start: the run sends those or refuses the package.
    std::vector<digest::ExpectedImage> images = {};
};

// The run's arguments, after the program's name.
QStringList RunArguments(const RunRequest& request);

// The station's word that passes `signal` on to a run, and the signal a line of the run's
// standard input (without its line feed) passes on: only a signal the station itself passes on
// (the ones that end a program cleanly), anything else is no word.
std::string StationWord(int signal);
std::optional<int> ReadStationWord(std::string_view line);

}  // namespace station
