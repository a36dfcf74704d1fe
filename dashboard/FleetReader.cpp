/*
 * Reads the fleet's state from the database into one compact JSON picture for the web server's
 * threads. The constructor starts a thread that connects, runs LISTEN on the fleet channel, and
 * then loops. In each pass ReadPicture queries the live table and the records, Publish stores the
 * text and raises the version only when the text changed, and the thread waits in select for a
 * notice or for ReadEveryMs. Picture and WaitNewer read the text under the same mutex, and Stop
 * wakes every waiter. When the connection fails, the thread publishes the unreachable picture and
 * retries after a growing pause.
 */
#include "dashboard/FleetReader.h"

#include <sys/select.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstdio>
#include <map>

#include "dashboard/WebSafety.h"
#include "fleet/LiveSchema.h"

namespace dashboard {
namespace {

using fleet::Field;

// One row: the server's date and time zone, and whether each table exists, as 't' or 'f'. Because
// it uses to_regclass, the query succeeds before the tables exist.
constexpr const char* ServerNow = R"sql(
SELECT to_char(now(), 'YYYY-MM-DD'), current_setting('TimeZone'),
       to_regclass('stb_live') IS NOT NULL, to_regclass('stb_runs') IS NOT NULL
)sql";

// Sorting by station and instance keeps each station's rows together, and sorting by length before
// text puts port "2" before "10". $1 is the offline threshold in seconds, and column 14 is true
// once the heartbeat is older than that.
constexpr const char* LiveRows = R"sql(
SELECT station, instance, host, port, stage, box::text, download, flash, outcome, detail, problem,
       present, failures_in_row, counts::text,
       heartbeat < now() - make_interval(secs => $1),
       to_char(heartbeat, 'YYYY-MM-DD HH24:MI:SS')
FROM stb_live
ORDER BY station, instance, length(port), port
)sql";

// The records' columns that the picture asks by: their start, end, station and outcome.
constexpr const char* RecordTimes = R"sql(
WITH runs AS (
    SELECT record, started_at AS started, ended_at AS ended, station_name, outcome FROM stb_runs
)
)sql";

// Groups today's runs by station name, outcome, and whether the box was already current, where $1
// is the notice text that also counts as current. The last column counts only runs that ended
// within the last hour. "Today" starts at midnight by the server's clock.
std::string TodayCounts() {
    return std::string(RecordTimes) + R"sql(
SELECT coalesce(station_name, ''), coalesce(outcome, ''),
       coalesce(record->>'alreadyCurrent' = 'true', false)
           OR coalesce(record->>'notice', '') = $1, count(*),
       count(*) FILTER (WHERE ended > now() - interval '1 hour')
FROM runs
WHERE started >= date_trunc('day', now())
GROUP BY 1, 2, 3
)sql";
}

// The newest records by end time, runs without an end last; $1 is how many.
std::string Latest() {
    return std::string(RecordTimes) + R"sql(
SELECT record::text, to_char(ended, 'HH24:MI:SS') FROM runs
ORDER BY ended DESC NULLS LAST
LIMIT $1
)sql";
}

// Today's records, oldest first, with full dates for the CSV.
std::string TodayRecords() {
    return std::string(RecordTimes) + R"sql(
SELECT record::text, to_char(started, 'YYYY-MM-DD HH24:MI:SS'), to_char(ended, 'YYYY-MM-DD HH24:MI:SS')
FROM runs
WHERE started >= date_trunc('day', now())
ORDER BY started
)sql";
}

// Text that is not a JSON object gives an empty object.
QJsonObject Object(const std::string& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// The word of an outcome in the counts: a refusal because the box is current already counts
// apart.
QString CountKey(const std::string& outcome, bool current) {
    // For example, refused with current set gives "current", refused alone gives "refused", and
    // any outcome not listed gives "other".
    if (outcome == "refused" && current) {
        return "current";
    }
    if (outcome == "upgraded" || outcome == "refused" || outcome == "failed" ||
        outcome == "interrupted") {
        return Text(outcome);
    }
    return "other";
}

// Every key is present, each at zero.
QJsonObject EmptyCounts() {
    return {{"upgraded", 0}, {"current", 0},     {"refused", 0},
            {"failed", 0},   {"interrupted", 0}, {"other", 0}};
}

QByteArray Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

std::string UnreachablePicture() {
    QJsonObject picture{
        {"database", "unreachable"}, {"stations", QJsonArray()}, {"records", QJsonArray()}};
    return InertJson(Compact(picture).toStdString());
}

// Returns an empty string only when the first query fails, which Run takes as a lost connection. A
// later query that fails just leaves its part of the picture empty. tablesThere is set only when
// both tables exist.
std::string ReadPicture(PGconn* connection, bool& tablesThere) {
    std::string error;
    const std::optional<fleet::Result> now = fleet::Run(connection, ServerNow, {}, error);
    if (!now) {
        tablesThere = false;
        return {};
    }
    QJsonObject picture{{"database", "ok"},
                        {"today", Text(Field(now->get(), 0, 0))},
                        {"timeZone", Text(Field(now->get(), 0, 1))}};
    const bool live = Field(now->get(), 0, 2) == "t";
    const bool runs = Field(now->get(), 0, 3) == "t";
    tablesThere = live && runs;
    // Tells the page that the tables are not both there yet.
    picture["waiting"] = !tablesThere;

    // Today's counts and pace, by station name, from the records.
    std::map<QString, std::pair<QJsonObject, int>> today;
    QJsonArray records;
    if (runs) {
        if (const auto result = fleet::Run(connection, TodayCounts().c_str(),
                                           {fleet::AlreadyCurrentNotice}, error)) {
            for (int row = 0; row < PQntuples(result->get()); ++row) {
                // The map entry for the name is created on first use, and the binding refers into
                // it.
                auto& [counts, hour] = today[Text(Field(result->get(), row, 0))];
                if (counts.isEmpty()) {
                    counts = EmptyCounts();
                }
                const QString key =
                    CountKey(Field(result->get(), row, 1), Field(result->get(), row, 2) == "t");
                // Rows that differ only in the current flag can reach the same key (failed with
                // either flag gives "failed"), so counts are added, not set.
                counts[key] = counts[key].toInt() + std::atoi(PQgetvalue(result->get(), row, 3));
                // Runs ended in the last hour, summed over all outcomes, become the station's
                // perHour.
                hour += std::atoi(PQgetvalue(result->get(), row, 4));
            }
        }
        if (const auto result = fleet::Run(connection, Latest().c_str(),
                                           {std::to_string(FleetReader::LatestRecords)}, error)) {
            for (int row = 0; row < PQntuples(result->get()); ++row) {
                const QJsonObject record = Object(Field(result->get(), row, 0));
                const QJsonObject box = record.value("box").toObject();
                // detail is the first non-empty value of notice, lastLogLine and error; TodayCsv
                // picks its detail the same way.
                QString detail = record.value("notice").toString();
                if (detail.isEmpty()) {
                    detail = record.value("lastLogLine").toString();
                }
                if (detail.isEmpty()) {
                    detail = record.value("error").toString();
                }
                records.append(QJsonObject{
                    {"end", Text(Field(result->get(), row, 1))},
                    {"station", record.value("stationName").toString()},
                    {"port", record.value("port").toString()},
                    {"outcome", record.value("outcome").toString()},
                    {"current",
                     record.value("alreadyCurrent").toBool() ||
                         record.value("notice").toString() == fleet::AlreadyCurrentNotice},
                    {"model", box.value("model").toString()},
                    {"software", box.value("software").toString()},
                    {"detail", detail},
                });
            }
        }
    }
    picture["records"] = records;

    // The stations, each with its ports; a station is one start of a station program.
    QJsonArray stations;
    if (live) {
        if (const auto result =
                fleet::Run(connection, LiveRows, {std::to_string(fleet::OfflineSeconds)}, error)) {
            QJsonObject station;
            QJsonArray ports;
            // Finishes the station being built, if there is one, and starts a new one. It runs at
            // each new station key and once after the last row.
            const auto close = [&] {
                if (!station.isEmpty()) {
                    station["ports"] = ports;
                    stations.append(station);
                }
                station = {};
                ports = {};
            };
            std::string key;
            for (int row = 0; row < PQntuples(result->get()); ++row) {
                const PGresult* r = result->get();
                // A station is one pair of name and instance. The newline keeps "ab" with "c"
                // apart from "a" with "bc".
                const std::string rowKey = Field(r, row, 0) + '\n' + Field(r, row, 1);
                if (rowKey != key) {
                    close();
                    key = rowKey;
                    // Defaults until the station's own row arrives. A station with only port rows
                    // stays shown as offline.
                    station = {{"name", Text(Field(r, row, 0))},
                               {"instance", Text(Field(r, row, 1))},
                               {"host", Text(Field(r, row, 2))},
                               {"offline", true},
                               {"stopped", false}};
                }
                // A row with an empty port describes the station itself rather than a port.
                if (Field(r, row, 3).empty()) {
                    const bool stopped = Field(r, row, 4) == "stopped";
                    const bool offline = Field(r, row, 14) == "t";
                    station["stopped"] = stopped;
                    // A stopped station is never also shown as offline. lastSeen is set when the
                    // station is either stopped or offline.
                    station["offline"] = offline && !stopped;
                    if (offline || stopped) {
                        station["lastSeen"] = Text(Field(r, row, 15));
                    }
                    station["session"] = Object(Field(r, row, 13));
                    continue;
                }
                // check is set once a port has failed FailuresToCheck times or more in a row.
                const int failures = std::atoi(Field(r, row, 12).c_str());
                ports.append(QJsonObject{
                    {"port", Text(Field(r, row, 3))},
                    {"stage", Text(Field(r, row, 4))},
                    {"box", Object(Field(r, row, 5))},
                    {"download", std::atoi(Field(r, row, 6).c_str())},
                    {"flash", std::atoi(Field(r, row, 7).c_str())},
                    {"outcome", Text(Field(r, row, 8))},
                    {"detail", Text(Field(r, row, 9))},
                    {"problem", Text(Field(r, row, 10))},
                    {"present", Field(r, row, 11) == "t"},
                    {"failuresInRow", failures},
                    {"check", failures >= fleet::FailuresToCheck},
                });
            }
            // Adds the last station, which no later change of key closes.
            close();
        }
    }
    // Stations that share a name, while more than one of them runs, carry a warning; each
    // station's counts today are those of its name.
    std::map<QString, int> running;
    // Only stations that are neither offline nor stopped count as running.
    for (const QJsonValue& value : stations) {
        const QJsonObject station = value.toObject();
        if (!station.value("offline").toBool() && !station.value("stopped").toBool()) {
            ++running[station.value("name").toString()];
        }
    }
    for (qsizetype i = 0; i < stations.size(); ++i) {
        QJsonObject station = stations.at(i).toObject();
        const QString name = station.value("name").toString();
        // Two running stations named A both get namesake true; one running A and one stopped A do
        // not.
        station["namesake"] = running[name] > 1;
        const auto found = today.find(name);
        // Counts belong to the name, so stations sharing a name show the same numbers. A name with
        // no records today gets zeros.
        station["today"] = found != today.end() ? found->second.first : EmptyCounts();
        station["perHour"] = found != today.end() ? found->second.second : 0;
        // stations.at gives a copy, so the changed object is written back.
        stations[i] = station;
    }
    picture["stations"] = stations;
    return InertJson(Compact(picture).toStdString());
}

FleetReader::FleetReader(std::string conninfo)
    : conninfo_(std::move(conninfo)), picture_(UnreachablePicture()) {
    thread_ = std::thread([this] { Run(); });
}

FleetReader::~FleetReader() {
    // Stop and then join. Run notices stopping_ only between steps, so the join can wait for a
    // connection attempt, a query or a select in progress.
    Stop();
    thread_.join();
}

void FleetReader::Stop() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the mutex, so a waiter between checking its predicate and
        // sleeping cannot miss the notify.
        stopping_ = true;
    }
    changed_.notify_all();
}

std::pair<std::uint64_t, std::string> FleetReader::Picture() const {
    std::lock_guard lock(mutex_);
    return {version_, picture_};
}

std::pair<std::uint64_t, std::string> FleetReader::WaitNewer(std::uint64_t version, int ms) const {
    std::unique_lock lock(mutex_);
    // Returns at once when the version is already newer. After a timeout the version can be
    // unchanged, which callers take as no news.
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return version_ > version || stopping_; });
    return {version_, picture_};
}

void FleetReader::Publish(std::string picture) {
    {
        std::lock_guard lock(mutex_);
        // An identical picture is dropped without a new version, so streams send only real changes
        // even though the picture is read every second.
        if (picture == picture_) {
            return;
        }
        picture_ = std::move(picture);
        ++version_;
    }
    changed_.notify_all();
}

void FleetReader::Run() {
    // The pause between attempts doubles, 500, 1000, 2000 ms and so on, holds at 10000 ms, and
    // returns to 500 ms after a successful connection.
    int retryMs = 500;
    std::string told;
    while (!stopping_) {
        std::string error;
        fleet::Connection connection = fleet::Connect(conninfo_, "stb-dashboard", error);
        if (connection) {
            const std::string listen = std::string("LISTEN ") + fleet::FleetChannel;
            if (!fleet::Run(connection.get(), listen.c_str(), {}, error)) {
                // A connection that cannot LISTEN is dropped and treated as a failed one.
                connection.reset();
            }
        }
        if (!connection) {
            // Said on standard error once for each new reason; the page says only that the
            // database cannot be read.
            if (error != told) {
                std::fprintf(stderr, "stb-dashboard: the database cannot be read: %s\n",
                             error.c_str());
                told = error;
            }
            Publish(UnreachablePicture());
            std::unique_lock lock(mutex_);
            // Stop cuts the pause short.
            changed_.wait_for(lock, std::chrono::milliseconds(retryMs),
                              [this] { return stopping_.load(); });
            retryMs = std::min(retryMs * 2, 10000);
            continue;
        }
        if (!told.empty()) {
            std::fprintf(stderr, "stb-dashboard: the database answers again\n");
            told.clear();
        }
        retryMs = 500;
        while (!stopping_) {
            bool tablesThere = false;
            std::string picture = ReadPicture(connection.get(), tablesThere);
            // An empty picture or a broken connection ends the inner loop, and the outer loop
            // reconnects.
            if (picture.empty() || PQstatus(connection.get()) != CONNECTION_OK) {
                break;
            }
            Publish(std::move(picture));
            // Wait for a notice, or a second at most; a burst of notices is read as one.
            const int socket = PQsocket(connection.get());
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket, &readable);
            // Waits on the connection's socket for at most ReadEveryMs.
            timeval wait{0, ReadEveryMs * 1000};
            if (select(socket + 1, &readable, nullptr, nullptr, &wait) < 0) {
                break;
            }
            // Whether a notice came or the wait timed out, the picture is read again. Notices are
            // only freed, never looked at, so any number of them leads to one read.
            if (!PQconsumeInput(connection.get())) {
                break;
            }
            while (PGnotify* notice = PQnotifies(connection.get())) {
                PQfreemem(notice);
            }
        }
    }
}

bool FleetReader::TodayCsv(std::string& csv, std::string& error) const {
    // Uses a new connection on every call, separate from the reader's thread.
    fleet::Connection connection = fleet::Connect(conninfo_, "stb-dashboard", error);
    if (!connection) {
        return false;
    }
    const std::optional<fleet::Result> exists =
        fleet::Run(connection.get(), "SELECT to_regclass('stb_runs') IS NOT NULL", {}, error);
    if (!exists) {
        return false;
    }
    // No records table yet: no records today.
    std::optional<fleet::Result> result;
    // When the records table does not exist, the CSV is only the header line.
    if (Field(exists->get(), 0, 0) == "t") {
        result = fleet::Run(connection.get(), TodayRecords().c_str(), {}, error);
        if (!result) {
            return false;
        }
    }
    const std::vector<std::string> header{
        "start",        "end",           "station",          "port",
        "outcome",      "box oui",       "box model",        "box hardware",
        "box software", "package model", "package software", "image sha256",
        "detail"};
    const auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Cells go through CsvCell, are joined by commas, and each line ends in CRLF.
            csv += (i == 0 ? "" : ",") + CsvCell(cells[i]);
        }
        csv += "\r\n";
    };
    line(header);
    if (!result) {
        return true;
    }
    for (int row = 0; row < PQntuples(result->get()); ++row) {
        const QJsonObject record = Object(Field(result->get(), row, 0));
        const QJsonObject box = record.value("box").toObject();
        const QJsonObject package = record.value("package").toObject();
        // Strings pass unchanged and numbers as QString::number writes them; anything else,
        // including an absent or null value, gives an empty cell.
        const auto text = [](const QJsonValue& value) {
            return value.isString()   ? value.toString().toStdString()
                   : value.isDouble() ? QString::number(value.toDouble()).toStdString()
                                      : std::string();
        };
        std::string detail = text(record.value("notice"));
        if (detail.empty()) {
            detail = text(record.value("lastLogLine"));
        }
        if (detail.empty()) {
            detail = text(record.value("error"));
        }
        line({Field(result->get(), row, 1), Field(result->get(), row, 2),
              text(record.value("stationName")), text(record.value("port")),
              text(record.value("outcome")), text(box.value("oui")), text(box.value("model")),
              text(box.value("hardware")), text(box.value("software")),
              text(package.value("model")), text(package.value("software")),
              text(package.value("sha256")), detail});
    }
    return true;
}

}  // namespace dashboard
