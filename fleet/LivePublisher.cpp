/*
 * Mirrors a station's latest state into stb_live from a thread of its own. SetPort and SetCounts
 * store the newest values in Shared under its mutex and wake the thread; Run loops, reaching the
 * server once its retry time has come, letting Write compare ports with what was last committed
 * and write what is due in one transaction, then sleeping until the next due time. A failed write
 * drops the connection through Lost, and Reach then has everything written again. The object and
 * the thread each hold Shared through a shared_ptr, so a detached thread keeps what it uses.
 */
#include "fleet/LivePublisher.h"

#include <QUuid>
#include <optional>
#include <vector>

#include "fleet/LiveSchema.h"
#include "fleet/Pg.h"
#include "records/Schema.h"

namespace fleet {
namespace {

using Clock = std::chrono::steady_clock;

// Parameters come in the order Write passes them; box and counts go through ::jsonb, so text that
// is not JSON fails the statement and with it the whole transaction.
constexpr const char* UpsertPort = R"sql(
INSERT INTO stb_live AS live (station, instance, host, port, stage, box, download, flash, outcome,
                              detail, problem, present, failures_in_row, counts, heartbeat)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9, $10, $11, $12, $13, $14::jsonb, now())
ON CONFLICT (station, instance, port) DO UPDATE SET
    host = EXCLUDED.host, stage = EXCLUDED.stage, box = EXCLUDED.box,
    download = EXCLUDED.download, flash = EXCLUDED.flash, outcome = EXCLUDED.outcome,
    detail = EXCLUDED.detail, problem = EXCLUDED.problem, present = EXCLUDED.present,
    failures_in_row = EXCLUDED.failures_in_row, counts = EXCLUDED.counts, heartbeat = now()
)sql";

// The station's own row: its counts and its heartbeat.
constexpr const char* UpsertStation = R"sql(
INSERT INTO stb_live (station, instance, host, port, stage, counts, heartbeat)
VALUES ($1, $2, $3, '', $4, $5::jsonb, now())
ON CONFLICT (station, instance, port) DO UPDATE SET
    host = EXCLUDED.host, stage = EXCLUDED.stage, counts = EXCLUDED.counts, heartbeat = now()
)sql";

// A station started again on the same PC under the same name replaces what its earlier start
// left.
constexpr const char* ReplaceEarlier =
    "DELETE FROM stb_live WHERE station = $1 AND host = $2 AND instance <> $3";

// Other instances' station rows (port '') that are not stopped and were stamped within $3 seconds,
// each instance counted once; Write passes OfflineSeconds.
constexpr const char* CountNamesakes = R"sql(
SELECT count(DISTINCT instance) FROM stb_live
WHERE station = $1 AND instance <> $2 AND port = '' AND stage <> 'stopped'
  AND heartbeat > now() - make_interval(secs => $3)
)sql";

}  // namespace

// Copies other with this one's percentages put in: if that equals this, only the percentages can
// differ, and the second test rules out no change at all. Same stage with flash 40 against 41
// gives true; a different stage as well gives false.
bool LivePort::ProgressOnly(const LivePort& other) const {
    LivePort same = other;
    same.download = download;
    same.flash = flash;
    return same == *this && !(other == *this);
}

struct LivePublisher::Shared {
    std::string conninfo;
    std::string station;
    std::string host;
    std::string instance;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    // Guarded by the mutex: what the station says now.
    std::map<std::string, LivePort> ports;
    std::string counts = "{}";
    bool stopping = false;
    bool finished = false;
    // Guards the callbacks alone, held while one runs: once they are cleared, none runs again.
    std::mutex tellMutex;
    std::function<void(bool, const std::string&)> onConnection;
    std::function<void(int)> onNamesakes;

    // The publisher's thread alone.
    Connection connection;
    std::map<std::string, LivePort> written;
    std::map<std::string, Clock::time_point> writtenAt;
    std::string countsWritten;
    Clock::time_point nextBeat{};
    Clock::time_point nextTry{};
    std::chrono::seconds retry{1};
    int namesakes = 0;
    // Empty until the first report, so the first outcome is told whichever it is.
    std::optional<bool> told;

    void Run();
    bool Reach();
    void Lost(const std::string& why);
    // Writes what is due; returns when the next write falls due.
    bool Write(Clock::time_point now, bool last, Clock::time_point& next);
    void Tell(bool connected, const std::string& why);
};

void LivePublisher::Shared::Tell(bool connected, const std::string& why) {
    // Said once for each change, not at every try.
    if (told == connected) {
        return;
    }
    told = connected;
    // told is the thread's own and needs no lock; tellMutex is held only around the callback, so
    // the destructor can clear the callbacks while none runs.
    std::lock_guard lock(tellMutex);
    if (onConnection) {
        onConnection(connected, why);
    }
}

// Connects, has the tables made if to_regclass finds none, then deletes this station's rows on
// this PC left by other instances; a failure at any step drops the connection and reports through
// Lost.
bool LivePublisher::Shared::Reach() {
    std::string error;
    connection = Connect(conninfo, "stb-downloader station", error);
    // The tables are the records' too: whichever comes first makes them, under the schema's
    // lock.
    if (connection) {
        const std::optional<Result> there =
            fleet::Run(connection.get(), "SELECT to_regclass('stb_live') IS NOT NULL", {}, error);
        if (!there) {
            connection.reset();
        } else if (Field(there->get(), 0, 0) != "t") {
            std::unique_ptr<records::Connection> schema =
                records::Connection::Open(conninfo, error);
            if (!schema || !records::PrepareSchema(*schema, error)) {
                connection.reset();
            }
        }
    }
    if (connection) {
        const std::vector<std::optional<std::string>> values{station, host, instance};
        if (!fleet::Run(connection.get(), ReplaceEarlier, values, error)) {
            connection.reset();
        }
    }
    if (!connection) {
        Lost(error);
        return false;
    }
    retry = std::chrono::seconds(1);
    // Everything is written again: the rows may have gone while the server did not answer.
    written.clear();
    writtenAt.clear();
    countsWritten.clear();
    nextBeat = Clock::now();
    Tell(true, {});
    return true;
}

void LivePublisher::Shared::Lost(const std::string& why) {
    connection.reset();
    nextTry = Clock::now() + retry;
    // nextTry uses the wait before it doubles: 1, 2, 4, 8, 16, then 30 seconds, until Reach resets
    // it to 1.
    retry = std::min(retry * 2, LongestRetry);
    Tell(false, why);
}

// Gathers due ports under the lock but runs statements outside it, so SetPort never waits for the
// server. A port not yet written is always due; one whose percentages alone changed waits
// ProgressEvery after its last write, except on the last write.
bool LivePublisher::Shared::Write(Clock::time_point now, bool last, Clock::time_point& next) {
    std::vector<std::pair<std::string, LivePort>> due;
    std::string countsNow;
    {
        std::lock_guard lock(mutex);
        for (const auto& [port, state] : ports) {
            const auto before = written.find(port);
            if (before != written.end() && before->second == state) {
                continue;
            }
            if (!last && before != written.end() && before->second.ProgressOnly(state)) {
                // writtenAt holds the port, since both maps are filled together. Written at 10.0 s
                // and changed at 10.3 s, it waits until 11.0 s, and next is pulled in to that.
                const Clock::time_point when = writtenAt[port] + ProgressEvery;
                if (when > now) {
                    next = std::min(next, when);
                    continue;
                }
            }
            due.emplace_back(port, state);
        }
        countsNow = counts;
    }
    const bool beat = last || now >= nextBeat || countsNow != countsWritten;
    if (due.empty() && !beat) {
        next = std::min(next, nextBeat);
        return true;
    }

    std::string error;
    PGconn* db = connection.get();
    // All statements share one transaction and stop at the first failure; nothing is marked
    // written unless COMMIT succeeds, and an open transaction goes with the dropped connection.
    bool ok = fleet::Run(db, "BEGIN", {}, error).has_value();
    for (const auto& [port, state] : due) {
        ok = ok &&
             fleet::Run(db, UpsertPort,
                        {station, instance, host, port, state.stage, state.box,
                         std::to_string(state.download), std::to_string(state.flash), state.outcome,
                         state.detail, state.problem, state.present ? "true" : "false",
                         std::to_string(state.failuresInRow), state.counts},
                        error)
                 .has_value();
    }
    if (ok && beat) {
        ok = fleet::Run(db, UpsertStation,
                        {station, instance, host, last ? "stopped" : "running", countsNow}, error)
                 .has_value();
    }
    ok = ok && fleet::Run(db, "COMMIT", {}, error).has_value();
    if (!ok) {
        Lost(error);
        return false;
    }
    for (const auto& [port, state] : due) {
        written[port] = state;
        writtenAt[port] = now;
    }
    if (beat) {
        countsWritten = countsNow;
        nextBeat = now + HeartbeatEvery;
        // Runs after COMMIT; if it fails the old count stands and the connection is kept. The
        // callback hears only changes.
        int others = namesakes;
        if (const std::optional<Result> result = fleet::Run(
                db, CountNamesakes, {station, instance, std::to_string(OfflineSeconds)}, error)) {
            others = std::atoi(Field(result->get(), 0, 0).c_str());
        }
        if (others != namesakes) {
            namesakes = others;
            std::lock_guard lock(tellMutex);
            if (onNamesakes) {
                onNamesakes(others);
            }
        }
    }
    next = std::min(next, nextBeat);
    return true;
}

void LivePublisher::Shared::Run() {
    for (;;) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            last = stopping;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + HeartbeatEvery;
        // At the end, a server that does not answer now is not waited for: the view calls the
        // station offline in its own time.
        if (!connection && now >= nextTry && !last) {
            Reach();
        }
        if (connection) {
            Write(now, last, next);
        } else {
            next = nextTry;
        }
        // The last pass writes once, if connected, and ends without waiting.
        if (last) {
            break;
        }
        std::unique_lock lock(mutex);
        // Wakes early when stopping, or, while connected, for a port not yet written or changed in
        // more than its percentages; progress alone waits for the deadline Write set. written and
        // connection are read here on the thread that owns them.
        wake.wait_until(lock, next, [&] {
            if (stopping) {
                return true;
            }
            // Woken early only for something that may be due now.
            for (const auto& [port, state] : ports) {
                const auto before = written.find(port);
                if (before == written.end() ||
                    (!(before->second == state) && !before->second.ProgressOnly(state))) {
                    return connection != nullptr;
                }
            }
            return false;
        });
    }
    connection.reset();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
}

LivePublisher::LivePublisher(std::string conninfo, std::string station, std::string host)
    : shared_(std::make_shared<Shared>()) {
    shared_->conninfo = std::move(conninfo);
    shared_->station = std::move(station);
    shared_->host = std::move(host);
    // A new UUID for each start, which ReplaceEarlier and CountNamesakes tell apart from earlier
    // starts.
    shared_->instance = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // The thread holds its own copy of shared_, so Shared lives on if the thread is detached.
    thread_ = std::thread([shared = shared_] { shared->Run(); });
}

LivePublisher::~LivePublisher() {
    {
        // Taking tellMutex waits out a running callback; none runs after this.
        std::lock_guard tell(shared_->tellMutex);
        shared_->onConnection = nullptr;
        shared_->onNamesakes = nullptr;
    }
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    // A server that does not answer may hold the thread in libpq for its timeouts: the station
    // does not wait for it that long, and the thread ends on its own with what it shares.
    if (shared_->done.wait_for(lock, LastWordsWait, [this] { return shared_->finished; })) {
        lock.unlock();
        thread_.join();
    } else {
        lock.unlock();
        thread_.detach();
    }
}

void LivePublisher::SetPort(const std::string& port, const LivePort& state) {
    std::lock_guard lock(shared_->mutex);
    LivePort& now = shared_->ports[port];
    // Wakes the thread only on a real change; a new port whose state equals a default LivePort is
    // stored and waits for the next timed wake.
    if (now == state) {
        return;
    }
    now = state;
    shared_->wake.notify_all();
}

void LivePublisher::SetCounts(const std::string& counts) {
    std::lock_guard lock(shared_->mutex);
    // Does not wake the thread: the counts go out with the next write.
    shared_->counts = counts;
}

const std::string& LivePublisher::Instance() const {
    return shared_->instance;
}

void LivePublisher::OnConnection(std::function<void(bool, const std::string&)> callback) {
    std::lock_guard lock(shared_->tellMutex);
    shared_->onConnection = std::move(callback);
}

void LivePublisher::OnNamesakes(std::function<void(int)> callback) {
    std::lock_guard lock(shared_->tellMutex);
    shared_->onNamesakes = std::move(callback);
}

}  // namespace fleet
