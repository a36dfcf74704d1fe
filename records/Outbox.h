#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "records/Database.h"

// The record file as the outbox of the database: every line is appended to the file first (by
// the runs, as without a database), then delivered from it. The file itself is never rewritten.
// What has been delivered is kept beside it, in FILE.delivered: the offset up to which every
// line has reached the database (or was left out of it), moved only once the lines before it
// are committed, and the SHA-256 of the line that ends there, so that a record file replaced by
// another is delivered from its start again. A crash between the file and the database repeats
// nothing and loses nothing: the insert ignores a run that is there already
// (INSERT ... ON CONFLICT (run) DO NOTHING).
//
// One deliverer per file at a time: FILE.delivered is locked for the whole of a delivery.
namespace records {

struct Delivery {
    // Whether everything that waited has reached the database (or was left out of it).
    bool complete = false;
    // Why not, in one sentence.
    std::string problem;
    // Runs sent (those that were there already included), lines left out, runs still waiting.
    int delivered = 0;
    int skipped = 0;
    int waiting = 0;
    // The bytes of the file read this time: what was delivered before is not read again.
    std::int64_t bytesRead = 0;
};

class Outbox {
public:
    // `report` is told of each line left out, once, as a sentence that names the file.
    explicit Outbox(std::filesystem::path recordFile,
                    std::function<void(const std::string&)> report = {});

    // Delivers what waits over `connection`, whose tables are prepared. Waits up to
    // `lockPatience` for another deliverer of the same file to finish.
    Delivery Deliver(Connection& connection,
                     std::chrono::milliseconds lockPatience = std::chrono::milliseconds(0));
    // How many runs wait, without a database.
    int Waiting();

    // The file that keeps what has been delivered.
    static std::filesystem::path DeliveredFile(const std::filesystem::path& recordFile);

    // Runs sent in one statement.
    static constexpr int BatchRuns = 500;

private:
    std::filesystem::path file_;
    std::function<void(const std::string&)> report_;
};

}  // namespace records
