#pragma once

#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "records/Deliverer.h"

// Where the command line and the settings send the records: the database (--database, else the
// setting Records/Database) and the record file it is delivered from (--record, else the one in
// the program's data folder).
struct RecordTarget {
    // Empty: no database.
    std::string database;
    std::optional<std::filesystem::path> recordFile;
    // Why the setting cannot be used (a password in it), for standard error; empty when it can.
    std::string problem;
};

// A station's run (--events) delivers nothing: the station that runs it does.
RecordTarget ReadRecordTarget(const CommandLine& line);

// stb-downloader --send-records: delivers what waits and returns the exit status, 0 when
// nothing waits, 1 with the reason on standard error otherwise.
int SendRecords(const RecordTarget& target);

// One run's delivery: what waits is delivered on a thread of its own while the run goes, and
// the run's own record once it has ended.
class RunDelivery {
public:
    explicit RunDelivery(const RecordTarget& target);
    ~RunDelivery();

    // The run has ended: its record is delivered, waiting up to the connection's timeouts; when it
    // could not be, standard error says that it waits. The exit status is not changed.
    void RunEnded();

private:
    std::filesystem::path file_;
    std::unique_ptr<records::Deliverer> deliverer_;
};
