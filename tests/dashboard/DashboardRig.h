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

#include "tests/fleet/LiveRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

// The dashboard on a database server of the test's own, and the records the tests give it.
namespace dashboard_test {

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
