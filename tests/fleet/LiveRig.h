#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet/LiveSchema.h"
#include "fleet/Pg.h"
#include "records/Schema.h"
#include "tests/support/PgCluster.h"

// What the live state's tests ask of the database server they start.
namespace dashboard_test {

// A connection for the test's own statements; fails the test when it cannot be made.
inline fleet::Connection Connect(const std::string& conninfo) {
    std::string error;
    fleet::Connection connection = fleet::Connect(conninfo, "dashboard test", error);
    EXPECT_TRUE(connection) << error;
    return connection;
}

// Runs a statement; its first value, or "" (failing the test) when it did not run.
inline std::string Query(PGconn* connection, const std::string& sql,
                         const std::vector<std::optional<std::string>>& values = {}) {
    std::string error;
    const std::optional<fleet::Result> result = fleet::Run(connection, sql.c_str(), values, error);
    EXPECT_TRUE(result) << sql << ": " << error;
    return result && PQntuples(result->get()) > 0 && PQnfields(result->get()) > 0
               ? fleet::Field(result->get(), 0, 0)
               : std::string();
}

// Runs the event loop until `done` holds, `ms` at most.
template <typename Done>
bool Eventually(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(50);
    }
    return true;
}

// The tables as a station makes them: the records' schema, the live state with it.
inline void MakeTables(const std::string& conninfo) {
    std::string problem;
    std::unique_ptr<records::Connection> connection = records::Connection::Open(conninfo, problem);
    ASSERT_TRUE(connection) << problem;
    EXPECT_TRUE(records::PrepareSchema(*connection, problem)) << problem;
}

}  // namespace dashboard_test
