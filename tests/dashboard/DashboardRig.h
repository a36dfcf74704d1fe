#pragma once

#include <httplib.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QThread>
#include <memory>
#include <string>

#include "fleet/LiveSchema.h"
#include "fleet/Pg.h"
#include "records/Schema.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

// A database server of the test's own, the dashboard on it, and what the tests ask of both.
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

// The program on a free port of loopback; its address once it serves.
struct Dashboard {
    std::unique_ptr<support::ChildProcess> process;
    std::string url;
    int port = 0;

    bool Start(const std::string& conninfo, const std::string& stderrPath = "/dev/null") {
        support::ChildProcess::Setup setup;
        setup.stderrPath = stderrPath;
        process = std::make_unique<support::ChildProcess>(
            std::vector<std::string>{STB_DASHBOARD_PROGRAM, "--database", conninfo, "--listen",
                                     "127.0.0.1:0"},
            setup);
        const std::optional<std::string> line = process->ReadLine(std::chrono::seconds(20));
        const std::string prefix = "stb-dashboard: serving ";
        if (!line || line->rfind(prefix, 0) != 0) {
            return false;
        }
        url = line->substr(prefix.size());
        port = std::stoi(url.substr(url.rfind(':') + 1));
        return true;
    }

    // A request as a browser sends it, with `host` as its Host header (its own address unless
    // given).
    httplib::Result Get(const std::string& path, const std::string& host = {}) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        httplib::Headers headers;
        if (!host.empty()) {
            headers.emplace("Host", host);
        }
        return client.Get(path.c_str(), headers);
    }
};

// The tables as a station makes them: the records' schema, the live state with it.
inline void MakeTables(const std::string& conninfo) {
    std::string problem;
    std::unique_ptr<records::Connection> connection = records::Connection::Open(conninfo, problem);
    ASSERT_TRUE(connection) << problem;
    EXPECT_TRUE(records::PrepareSchema(*connection, problem)) << problem;
}

// A run's record, ended `ago` seconds before now after 40 s, as the program writes it.
inline QJsonObject Record(const QString& station, const QString& port, const QString& outcome,
                          const QString& model, int ago = 0) {
    const QDateTime end = QDateTime::currentDateTimeUtc().addSecs(-ago);
    return QJsonObject{
        {"start", end.addSecs(-40).toString(Qt::ISODateWithMs)},
        {"end", end.toString(Qt::ISODateWithMs)},
        {"stationName", station},
        {"port", port},
        {"outcome", outcome},
        {"box", QJsonObject{{"model", model}, {"software", "1.05"}}},
        {"package", QJsonObject{{"model", "NLX-1000"}, {"software", "1.06"}}},
    };
}

// Stores a record as delivery does: the line, and its columns.
inline void AddRecord(PGconn* connection, const QJsonObject& record) {
    Query(connection,
          "INSERT INTO stb_runs (run, record, station_name, port, started_at, ended_at, outcome, "
          "box_model) SELECT gen_random_uuid(), r, r->>'stationName', r->>'port', "
          "(r->>'start')::timestamptz, (r->>'end')::timestamptz, r->>'outcome', r#>>'{box,model}' "
          "FROM (SELECT $1::jsonb AS r) AS line",
          {QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString()});
}

}  // namespace dashboard_test
