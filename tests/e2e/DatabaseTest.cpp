// The records in PostgreSQL with the real programs: a station and one run against stb-sim's
// boxes, delivering to a server that the test starts, stops and starts again.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <set>
#include <thread>

#include "E2eRig.h"
#include "records/Database.h"
#include "tests/support/PgCluster.h"

using namespace e2e;

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct DatabaseBench {
    support::PgCluster cluster;
    QTemporaryDir home;
    QProcessEnvironment environment = HeadlessEnvironment(home.path());
    support::PackageFolder package;
    QByteArray image = PatternedImage(HeadArea + 6 * BlockSize + 11, 6);
    QString records = home.filePath("boxes.jsonl");

    DatabaseBench() {
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        WriteFile(package, "install.inc", Descriptor(6));
        WriteFile(package, "rom.bin", image);
    }
    QString Received(int i) const { return home.filePath(QString("received%1.bin").arg(i)); }
    QString ConnInfo() const { return QString::fromStdString(cluster.ConnInfo()); }

    Rows Sql(const std::string& sql) {
        std::string problem;
        auto connection = records::Connection::Open(cluster.ConnInfo(), problem);
        EXPECT_TRUE(connection) << problem;
        if (!connection) {
            return {};
        }
        const records::Answer answer = connection->Run(sql);
        EXPECT_TRUE(answer.ok) << answer.error;
        return answer.rows;
    }
    // Waits until the table holds `count` rows (the station delivers on a thread of its own).
    int AwaitRows(int count, int timeoutMs = 30000) {
        QElapsedTimer clock;
        clock.start();
        int rows = -1;
        while (clock.elapsed() < timeoutMs) {
            std::string problem;
            auto connection = records::Connection::Open(cluster.ConnInfo(), problem);
            const records::Answer answer =
                connection ? connection->Run("SELECT count(*) FROM stb_runs") : records::Answer{};
            rows = answer.ok ? std::stoi(answer.rows[0][0]) : -1;
            if (rows == count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return rows;
    }
    // The box records of the file, by run.
    std::map<std::string, QJsonObject> BoxRecords() const {
        std::map<std::string, QJsonObject> runs;
        for (const QJsonObject& line : RecordLines(records)) {
            if (!line.contains("station")) {
                runs[line["run"].toString().toStdString()] = line;
            }
        }
        return runs;
    }
};

// The station without a window, its standard output and standard error read at its end.
struct Station {
    Child process;
    QStringList lines;

    void Start(const DatabaseBench& bench, const QStringList& args) {
        process.setProcessEnvironment(bench.environment);
        process.setWorkingDirectory(PathOf(bench.package));
        process.start(STB_DOWNLOADER_PROGRAM, QStringList{"--station", "--no-window"} + args);
    }
    // Reads lines until `count` boxes have finished (a line with " s" at its end).
    bool AwaitBoxes(int count, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        int boxes = 0;
        while (boxes < count && clock.elapsed() < timeoutMs) {
            const QByteArray line = ReadLine(process, 200);
            if (!line.isEmpty()) {
                lines << QString::fromLocal8Bit(line);
                boxes += line.endsWith(" s") ? 1 : 0;
            }
        }
        return boxes >= count;
    }
    int Finish(int timeoutMs) {
        EXPECT_TRUE(process.waitForFinished(timeoutMs)) << "the station did not end";
        for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
            if (!line.isEmpty()) {
                lines << QString::fromLocal8Bit(line);
            }
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

QStringList Boxes(support::StbSim* sims, int count, const DatabaseBench& bench, int first = 0,
                  QStringList options = {}) {
    QStringList args;
    for (int i = 0; i < count; ++i) {
        const QString device = StartBox(sims[i], bench.Received(first + i), options, true);
        EXPECT_TRUE(device.startsWith("/dev/")) << sims[i].Problems();
        args << "--port" << device;
    }
    return args;
}

}  // namespace

// Three boxes, one of them with a model that reads as SQL: each box's record is one row, the
// row is its line, the run id is the one the station handed its run, and the image's SHA-256 is
// rom.bin's.
TEST(Database, AStationDeliversEveryBoxOnce) {
    DatabaseBench bench;
    ASSERT_TRUE(bench.cluster.Ready()) << bench.cluster.Problem();
    support::StbSim sims[3];
    QStringList args = Boxes(sims, 2, bench);
    // The box sends eight characters.
    const QString sqlLike = "';DROP--";
    args += Boxes(sims + 2, 1, bench, 2, {"--model", sqlLike});
    Station station;
    station.Start(bench, args + QStringList{"--boxes", "3", "--record", bench.records, "--database",
                                            bench.ConnInfo(), "--station-name", "bench 7"});
    EXPECT_TRUE(station.AwaitBoxes(3, 60000)) << station.lines.join('\n').toStdString();
    EXPECT_EQ(station.Finish(30000), 1) << "the box of the wrong model was refused";
    EXPECT_TRUE(station.lines.contains("records waiting for the database: 0"))
        << station.lines.join('\n').toStdString();

    const auto lines = bench.BoxRecords();
    ASSERT_EQ(lines.size(), 3u);
    const std::string sha256 =
        QCryptographicHash::hash(bench.image, QCryptographicHash::Sha256).toHex().toStdString();
    const Rows rows = bench.Sql(
        "SELECT run, record::text, station_name, outcome, box_model, image_sha256 FROM stb_runs");
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> runs;
    for (const auto& row : rows) {
        runs.insert(row[0]);
        ASSERT_EQ(lines.count(row[0]), 1u) << row[0];
        const QJsonObject line = lines.at(row[0]);
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(row[1])).object(), line);
        EXPECT_EQ(row[2], "bench 7");
        EXPECT_EQ(row[3], line["outcome"].toString().toStdString());
        EXPECT_EQ(row[4], line["box"].toObject()["model"].toString().toStdString());
        EXPECT_EQ(row[5], sha256);
        EXPECT_EQ(line["package"].toObject()["sha256"].toString().toStdString(), sha256);
    }
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(bench.Sql("SELECT count(*) FROM stb_runs WHERE box_model = $$" +
                        sqlLike.toStdString() + "$$"),
              (Rows{{"1"}}));
    for (support::StbSim& sim : sims) {
        sim.Process().Terminate();
    }
}

// A station whose server is down writes its boxes to the file, says that they wait, and is
// killed before it could deliver them; the next station, with the server back, delivers them
// along with its own box, each once.
TEST(Database, AKilledStationsRecordsArriveWithTheNextStart) {
    DatabaseBench bench;
    ASSERT_TRUE(bench.cluster.Ready()) << bench.cluster.Problem();
    bench.cluster.Stop();
    {
        support::StbSim sims[2];
        Station station;
        station.Start(bench, Boxes(sims, 2, bench) + QStringList{"--record", bench.records,
                                                                 "--database", bench.ConnInfo()});
        EXPECT_TRUE(station.AwaitBoxes(2, 60000));
        // Its standard error says that records wait, and why.
        QElapsedTimer clock;
        clock.start();
        QByteArray errors;
        while (!errors.contains("records wait for the database: cannot reach the database") &&
               clock.elapsed() < 20000) {
            station.process.waitForReadyRead(200);
            errors += station.process.readAllStandardError();
        }
        EXPECT_TRUE(errors.contains("records wait for the database")) << errors.toStdString();
        station.process.kill();
        station.process.waitForFinished(5000);
        for (support::StbSim& sim : sims) {
            sim.Process().Terminate();
        }
    }
    ASSERT_EQ(bench.BoxRecords().size(), 2u);

    ASSERT_TRUE(bench.cluster.Start());
    support::StbSim sim;
    Station next;
    next.Start(bench,
               Boxes(&sim, 1, bench, 2) + QStringList{"--boxes", "1", "--record", bench.records,
                                                      "--database", bench.ConnInfo()});
    EXPECT_TRUE(next.AwaitBoxes(1, 60000));
    EXPECT_EQ(next.Finish(30000), 0);
    EXPECT_TRUE(next.lines.contains("records waiting for the database: 0"))
        << next.lines.join('\n').toStdString();
    EXPECT_EQ(bench.Sql("SELECT count(*), count(DISTINCT run) FROM stb_runs"), (Rows{{"3", "3"}}));
    std::set<std::string> runs;
    for (const auto& row : bench.Sql("SELECT run FROM stb_runs")) {
        runs.insert(row[0]);
    }
    std::set<std::string> file;
    for (const auto& [run, line] : bench.BoxRecords()) {
        file.insert(run);
    }
    EXPECT_EQ(runs, file);
    sim.Process().Terminate();
}

// One run whose server is down: the box is upgraded at full speed and its status is 0; standard
// error says that its record waits. --send-records says why it cannot deliver (status 1), then,
// with the server back, delivers it (status 0), and again delivers nothing twice. Without
// --record, the record goes to the program's data folder.
TEST(Database, OneRunsRecordWaitsAndSendRecordsDeliversIt) {
    DatabaseBench bench;
    ASSERT_TRUE(bench.cluster.Ready()) << bench.cluster.Problem();
    bench.cluster.Stop();
    support::StbSim sim;
    const QString device = StartBox(sim, bench.Received(0));
    ASSERT_TRUE(device.startsWith("/dev/")) << sim.Problems();
    Child run;
    StartHeadless(run, bench.environment, PathOf(bench.package),
                  {"--port", device, "--database", bench.ConnInfo()});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << "a record that waits changes no status";
    const QString errors = QString::fromLocal8Bit(run.readAllStandardError());
    EXPECT_TRUE(errors.contains("stb-downloader: the run's record waits in "))
        << errors.toStdString();
    EXPECT_TRUE(errors.contains("for the database: cannot reach the database"))
        << errors.toStdString();
    const QString defaultFile = bench.home.path() + "/data/NuvarLex/stb-downloader/records.jsonl";
    EXPECT_TRUE(errors.contains(defaultFile)) << errors.toStdString();
    ASSERT_EQ(RecordLines(defaultFile).size(), 1u);

    const auto send = [&bench] {
        Child sender;
        sender.setProcessEnvironment(bench.environment);
        sender.start(STB_DOWNLOADER_PROGRAM, {"--send-records", "--database", bench.ConnInfo()});
        EXPECT_TRUE(sender.waitForFinished(60000));
        return std::pair{sender.exitCode(), QString::fromLocal8Bit(sender.readAllStandardOutput() +
                                                                   sender.readAllStandardError())};
    };
    const auto down = send();
    EXPECT_EQ(down.first, 1);
    EXPECT_TRUE(down.second.contains("1 record waits in ")) << down.second.toStdString();
    ASSERT_TRUE(bench.cluster.Start());
    const auto up = send();
    EXPECT_EQ(up.first, 0) << up.second.toStdString();
    EXPECT_EQ(bench.Sql("SELECT count(*) FROM stb_runs WHERE outcome = 'upgraded'"), (Rows{{"1"}}));
    EXPECT_EQ(send().first, 0);
    EXPECT_EQ(bench.Sql("SELECT count(*) FROM stb_runs"), (Rows{{"1"}}));
}

// A password in the connection string is refused before anything is opened, and never shown.
TEST(Database, APasswordOnTheCommandLineIsRefused) {
    QTemporaryDir home;
    const Finished run = RunDownloader(
        {"--no-window", "--database", "postgresql://station:hunter2@db.example/workshop"},
        home.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains("password file")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("hunter2"));
}

// The setting Records/Database stands in for --database; one with a password is refused with the
// word on the password file, and never shown.
TEST(Database, TheSettingNamesTheDatabase) {
    DatabaseBench bench;
    ASSERT_TRUE(bench.cluster.Ready()) << bench.cluster.Problem();
    const QString settings = bench.home.filePath("config/NuvarLex/stb-downloader.ini");
    QDir().mkpath(QFileInfo(settings).path());
    const auto writeSetting = [&settings](const QString& conninfo) {
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[Records]\nDatabase=\"" + conninfo.toUtf8() + "\"\n");
    };
    {
        QFile records(bench.records);
        ASSERT_TRUE(records.open(QIODevice::WriteOnly));
        records.write(R"({"outcome":"refused","port":"COM3","start":"2025-01-02T03:04:05.006Z"})"
                      "\n");
    }
    const auto send = [&bench] {
        Child sender;
        sender.setProcessEnvironment(bench.environment);
        sender.start(STB_DOWNLOADER_PROGRAM, {"--send-records", "--record", bench.records});
        EXPECT_TRUE(sender.waitForFinished(60000));
        return std::pair{sender.exitCode(), QString::fromLocal8Bit(sender.readAllStandardError())};
    };

    writeSetting(bench.ConnInfo() + " password=s3cr3t");
    const auto refused = send();
    EXPECT_EQ(refused.first, 1);
    EXPECT_TRUE(refused.second.contains("the setting Records/Database cannot be used"))
        << refused.second.toStdString();
    EXPECT_TRUE(refused.second.contains("password file"));
    EXPECT_FALSE(refused.second.contains("s3cr3t"));

    writeSetting(bench.ConnInfo());
    const auto sent = send();
    EXPECT_EQ(sent.first, 0) << sent.second.toStdString();
    EXPECT_EQ(bench.Sql("SELECT port FROM stb_runs"), (Rows{{"COM3"}}));
}
