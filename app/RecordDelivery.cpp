/*
 * Works out where records go from the command line and the settings, then delivers them in one of
 * two ways. SendRecords delivers whatever waits in one pass and exits. RunDelivery hands delivery
 * to a records::Deliverer while a run goes and settles the run's own record in RunEnded. Both take
 * the RecordTarget that ReadRecordTarget returns, and messages from every path go through Report
 * to standard error.
 */
#include "app/RecordDelivery.h"

#include <cstdio>

#include "app/Settings.h"
#include "records/Outbox.h"
#include "records/Schema.h"
#include "session/Interruption.h"
#include "session/Program.h"
#include "session/RecordFile.h"

namespace {

// The flush makes the line appear even when the program ends right after it. The same function is
// handed to Outbox and Deliverer as their way to report.
void Report(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
    std::fflush(stderr);
}

// How long one try may take at most: a connect, the tables and one statement.
std::chrono::milliseconds TryLimit() {
    // The limit is one connect, two statements (the tables and one statement) and two spare
    // seconds. With a 10 s connect and 5 s statements it comes to 22 s.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        records::ConnectTimeout + 2 * records::StatementTimeout + std::chrono::seconds(2));
}

}  // namespace

RecordTarget ReadRecordTarget(const CommandLine& line) {
    RecordTarget target;
    target.recordFile = line.RecordFile;
    // The database stays empty here, so RunDelivery for a station's run builds no deliverer.
    if (line.Events) {
        return target;
    }
    if (line.Database) {
        target.database = line.Database->toStdString();
    } else {
        // Only the setting is checked with ConnInfoProblem; a --database value is taken as given.
        target.database = DatabaseSetting().toStdString();
        if (!target.database.empty()) {
            if (const std::string problem = records::ConnInfoProblem(target.database);
                !problem.empty()) {
                target.problem = "the setting Records/Database cannot be used: " + problem;
                // Clearing the database also keeps the default record file from being filled in
                // below.
                target.database.clear();
                return target;
            }
        }
    }
    // The data folder's record file stands in for a missing --record only when there is a database
    // to deliver it to.
    if (!target.database.empty() && !target.recordFile) {
        target.recordFile = DefaultRecordFile();
    }
    return target;
}

int SendRecords(const RecordTarget& target) {
    if (!target.problem.empty()) {
        Report(target.problem);
        return NotUpgradedExitStatus;
    }
    if (target.database.empty()) {
        Report(
            "--send-records needs the database: give --database CONNINFO or set "
            "Records/Database");
        return UsageExitStatus;
    }
    // If no record file was given, this uses the default record file in the data folder.
    const std::filesystem::path file = target.recordFile ? *target.recordFile : DefaultRecordFile();
    const std::string shown = ShownPath(file);
    std::string problem;
    std::unique_ptr<records::Connection> connection =
        records::Connection::Open(target.database, problem);
    if (connection && records::PrepareSchema(*connection, problem)) {
        records::Outbox outbox(file, Report);
        // Another deliverer of the file (a station) is waited for: it finishes its lines soon.
        const records::Delivery delivery = outbox.Deliver(*connection, TryLimit());
        if (delivery.complete) {
            std::printf("%d records delivered from %s; none waits\n", delivery.delivered,
                        shown.c_str());
            return 0;
        }
        problem = delivery.problem;
    }
    // This is reached when the connection, the tables or the delivery failed. If nothing is left
    // waiting, the exit is still 0 and the problem is not reported.
    const int waiting = records::Outbox(file).Waiting();
    if (waiting == 0) {
        std::printf("no record waits in %s\n", shown.c_str());
        return 0;
    }
    Report(std::to_string(waiting) + (waiting == 1 ? " record waits" : " records wait") + " in " +
           shown + " for the database: " + problem);
    return NotUpgradedExitStatus;
}

RunDelivery::RunDelivery(const RecordTarget& target) {
    if (!target.problem.empty()) {
        Report(target.problem);
    }
    // With no deliverer, RunEnded returns at once.
    if (target.database.empty() || !target.recordFile) {
        return;
    }
    file_ = *target.recordFile;
    deliverer_ = std::make_unique<records::Deliverer>(target.database, file_, nullptr, Report);
}

RunDelivery::~RunDelivery() = default;

void RunDelivery::RunEnded() {
    if (!deliverer_) {
        return;
    }
    // A run that a signal ended does not wait for a server that may not answer.
    const records::Deliverer::State state =
        interruption::Signal() != 0 ? deliverer_->Now() : deliverer_->Flush(TryLimit());
    // The record is said to wait when lines remain or no delivery was ever tried, even with no
    // problem text.
    if (state.waiting > 0 || !state.tried) {
        Report("the run's record waits in " + ShownPath(file_) + " for the database" +
               (state.problem.empty() ? std::string() : ": " + state.problem));
    }
    // Once the deliverer is released, a second RunEnded does nothing.
    deliverer_.reset();
}
