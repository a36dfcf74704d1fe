#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fleet/Pg.h"

// The live view's one reader of the database: a thread with its own connection that listens on
// the fleet's channel and, at each notice (and every second, for stations whose heartbeat
// stops), reads the whole picture again. The picture is a JSON text, kept with a version that
// grows at each change; the web server's threads wait on it.
namespace dashboard {

class FleetReader {
public:
    // How often the picture is read without a notice: a heartbeat that stops sends none.
    static constexpr int ReadEveryMs = 1000;
    // How many records the picture lists.
    static constexpr int LatestRecords = 50;

    explicit FleetReader(std::string conninfo);
    ~FleetReader();
    FleetReader(const FleetReader&) = delete;
    FleetReader& operator=(const FleetReader&) = delete;

    // The picture now, and its version.
    std::pair<std::uint64_t, std::string> Picture() const;
    // Waits until the picture is newer than `version`, for `ms` at most, or until Stop().
    std::pair<std::uint64_t, std::string> WaitNewer(std::uint64_t version, int ms) const;
    // Ends every wait and the thread.
    void Stop();
    bool Stopping() const { return stopping_; }

    // Today's records as CSV, on a connection of its own; false with `error` when the database
    // cannot be read.
    bool TodayCsv(std::string& csv, std::string& error) const;

private:
    void Run();
    void Publish(std::string picture);

    std::string conninfo_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t version_ = 0;
    std::string picture_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// Reads the whole picture on a connection (for the reader's thread, and for tests).
std::string ReadPicture(PGconn* connection, bool& tablesThere);
// The picture of a database that cannot be read now: no station, and why in general words (the
// connection's details stay in the program's log).
std::string UnreachablePicture();

}  // namespace dashboard
