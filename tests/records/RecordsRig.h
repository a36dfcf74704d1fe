#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "records/Database.h"
#include "tests/support/PgCluster.h"

// A server of the test's own with an empty database in it, and a folder for record files.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster_.Ready()) << cluster_.Problem();
        ASSERT_TRUE(folder_.isValid());
    }

    // A connection as the server's superuser.
    std::unique_ptr<records::Connection> Admin(const std::string& database = "postgres") {
        std::string problem;
        auto connection = records::Connection::Open(cluster_.ConnInfo(database), problem);
        EXPECT_TRUE(connection) << problem;
        return connection;
    }

    // Runs SQL as the superuser, expecting it to work; the rows of its answer.
    std::vector<std::vector<std::string>> Sql(const std::string& sql,
                                              const std::vector<records::Parameter>& values = {}) {
        auto connection = Admin();
        if (!connection) {
            return {};
        }
        const records::Answer answer = connection->Run(sql, values);
        EXPECT_TRUE(answer.ok) << sql << ": " << answer.error;
        return answer.rows;
    }

    int Count(const std::string& from = "stb_runs") {
        const auto rows = Sql("SELECT count(*) FROM " + from);
        return rows.empty() ? -1 : std::stoi(rows[0][0]);
    }

    std::filesystem::path File(const char* name = "records.jsonl") const {
        return std::filesystem::path(folder_.filePath(name).toStdString());
    }

    static void Append(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << text;
    }

    // A run's record line as the program writes it, with its line feed.
    static std::string RunLine(const QString& model = "NLX-1000",
                               const QString& port = "/dev/ttyUSB0",
                               const QString& outcome = "upgraded", bool withRun = true) {
        QJsonObject record{{"start", "2026-12-17T10:00:00.000Z"},
                           {"end", "2026-12-17T10:01:30.250Z"},
                           {"port", port},
                           {"stationName", "bench-7"},
                           {"outcome", outcome},
                           {"blocksSent", 64},
                           {"resends", 0},
                           {"package", QJsonObject{{"folder", "/srv/pkg"},
                                                   {"oui", "001A2B"},
                                                   {"model", "NLX-1000"},
                                                   {"hardware", "01.02"},
                                                   {"software", "01.06"},
                                                   {"sha256", QString(64, 'a')}}},
                           {"box", QJsonObject{{"oui", "001A2B"},
                                               {"model", model},
                                               {"hardware", "01.02"},
                                               {"software", "01.05"}}}};
        if (withRun) {
            record["run"] = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        return QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }

    support::PgCluster cluster_;
    QTemporaryDir folder_;
};
