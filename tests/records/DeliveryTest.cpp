// The record file delivered to a real PostgreSQL server of the test's own.

#include <QJsonArray>
#include <csignal>
#include <thread>
#include <vector>

#include "records/Deliverer.h"
#include "records/Outbox.h"
#include "records/RunLine.h"
#include "records/Schema.h"
#include "tests/records/RecordsRig.h"

namespace {

using records::Delivery;
using records::Outbox;

using namespace std::chrono_literals;

Delivery Deliver(const std::string& conninfo, const std::filesystem::path& file,
                 std::vector<std::string>* reports = nullptr) {
    std::string problem;
    auto connection = records::Connection::Open(conninfo, problem);
    if (!connection) {
        Delivery failed;
        failed.problem = problem;
        return failed;
    }
    if (!records::PrepareSchema(*connection, problem)) {
        Delivery failed;
        failed.problem = problem;
        return failed;
    }
    Outbox outbox(file, [reports](const std::string& report) {
        if (reports != nullptr) {
            reports->push_back(report);
        }
    });
    return outbox.Deliver(*connection);
}

// The lines of the manual page between the comments `.\" Begin: NAME.` and `.\" End: NAME.`,
// as man shows them.
std::string ManualBlock(const std::string& name) {
    std::ifstream page(STB_MANUAL_PAGE);
    std::string line;
    std::string block;
    bool inside = false;
    while (std::getline(page, line)) {
        if (line == ".\\\" Begin: " + name + ".") {
            inside = true;
        } else if (line == ".\\\" End: " + name + ".") {
            return block;
        } else if (inside) {
            for (std::size_t at = line.find("\\"); at != std::string::npos;
                 at = line.find("\\", at + 1)) {
                line.erase(at, 1);
                if (line[at] == 'e') {
                    line[at] = '\\';
                }
            }
            block += line + "\n";
        }
    }
    ADD_FAILURE() << "no " << name << " in " << STB_MANUAL_PAGE;
    return {};
}

TEST(ConnInfoTest, APasswordIsRefusedWhereverItIsWritten) {
    struct Case {
        const char* conninfo;
        bool refused;
    };
    const Case cases[] = {
        {"host=db.example dbname=workshop user=station", false},
        {"postgresql://station@db.example/workshop?sslmode=verify-full", false},
        {"service=workshop", false},
        {"host=db.example password=secret", true},
        {"host=db.example password = 'two words'", true},
        {"postgresql://station:secret@db.example/workshop", true},
        {"postgresql://station@db.example/workshop?password=secret", true},
        // An empty password is no secret; libpq asks its password file as without one.
        {"host=db.example password=''", false},
    };
    for (const Case& c : cases) {
        const std::string problem = records::ConnInfoProblem(c.conninfo);
        EXPECT_EQ(!problem.empty(), c.refused) << c.conninfo << ": " << problem;
        if (c.refused) {
            EXPECT_NE(problem.find("password file"), std::string::npos) << problem;
            EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
        }
    }
    // A string libpq cannot read is refused too, without quoting a word that may be a password.
    const std::string broken = records::ConnInfoProblem("host=db.example passwd secret");
    EXPECT_FALSE(broken.empty());
    EXPECT_EQ(broken.find("secret"), std::string::npos) << broken;
}

TEST_F(RecordsTest, EveryRunArrivesOnceAndTheSummaryStaysInTheFile) {
    const std::filesystem::path file = File();
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        lines.push_back(RunLine("NLX-1000", QString("/dev/ttyUSB%1").arg(i)));
        Append(file, lines.back());
    }
    Append(file, R"({"station":{"start":"x","total":{"upgraded":3}}})"
                 "\n");

    const Delivery first = Deliver(cluster_.ConnInfo(), file);
    ASSERT_TRUE(first.complete) << first.problem;
    EXPECT_EQ(first.delivered, 3);
    EXPECT_EQ(first.skipped, 0);
    EXPECT_EQ(Count(), 3);

    // Each row is its line: the record as jsonb, and the copied columns.
    for (const std::string& line : lines) {
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const auto rows = Sql(
            "SELECT record = $2::jsonb, station_name, port, outcome, box_model, package_software, "
            "image_sha256, started_at = '2026-12-17T10:00:00Z', ended_at - started_at "
            "FROM stb_runs WHERE run = $1",
            {record["run"].toString().toStdString(), line});
        ASSERT_EQ(rows.size(), 1u) << line;
        EXPECT_EQ(rows[0], (std::vector<std::string>{
                               "t", "bench-7", record["port"].toString().toStdString(), "upgraded",
                               "NLX-1000", "01.06", std::string(64, 'a'), "t", "00:01:30.25"}));
    }

    // Delivered again, or with what was delivered forgotten: nothing doubles.
    const Delivery again = Deliver(cluster_.ConnInfo(), file);
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.delivered, 0);
    EXPECT_EQ(again.bytesRead, 0);
    std::filesystem::remove(Outbox::DeliveredFile(file));
    const Delivery forgotten = Deliver(cluster_.ConnInfo(), file);
    EXPECT_TRUE(forgotten.complete);
    EXPECT_EQ(forgotten.delivered, 3);
    EXPECT_EQ(Count(), 3);
}

TEST_F(RecordsTest, LinesWithoutARunArriveOnceUnderAnIdOfTheirContent) {
    const std::filesystem::path file = File();
    const std::string older = RunLine("NLX-1000", "/dev/ttyS0", "refused", false);
    const std::string other = RunLine("NLX-2000", "/dev/ttyS0", "refused", false);
    Append(file, older + other);
    ASSERT_TRUE(Deliver(cluster_.ConnInfo(), file).complete);
    std::filesystem::remove(Outbox::DeliveredFile(file));
    ASSERT_TRUE(Deliver(cluster_.ConnInfo(), file).complete);
    EXPECT_EQ(Count(), 2);
    const records::RunLine read = records::ReadRunLine(older.substr(0, older.size() - 1));
    EXPECT_EQ(Sql("SELECT box_model FROM stb_runs WHERE run = $1", {read.run}),
              (std::vector<std::vector<std::string>>{{"NLX-1000"}}));
}

TEST_F(RecordsTest, ALineChangedByHandIsReportedAndSkippedAndTheRestArrives) {
    const std::filesystem::path file = File();
    const std::string good = RunLine();
    // Each of these is left out; the runs around them arrive.
    const std::vector<std::string> broken = {
        good.substr(0, good.size() / 2) + "\n",         // cut short
        "{\"outcome\":\"upgraded\",\"run\":\"42\"}\n",  // its run is no UUID
        "[1,2,3]\n",                                    // not an object
        "\xff\xfe{}\n",                                 // not UTF-8
        "{\"port\":\"/dev/ttyS0\"}\n",                  // no outcome
    };
    Append(file, good);
    for (const std::string& line : broken) {
        Append(file, line);
    }
    const std::string last = RunLine("NLX-9");
    Append(file, last);

    std::vector<std::string> reports;
    const Delivery delivery = Deliver(cluster_.ConnInfo(), file, &reports);
    EXPECT_TRUE(delivery.complete) << delivery.problem;
    EXPECT_EQ(delivery.delivered, 2);
    EXPECT_EQ(delivery.skipped, static_cast<int>(broken.size()));
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Count("stb_runs WHERE box_model = 'NLX-9'"), 1);
    ASSERT_EQ(reports.size(), broken.size());
    EXPECT_NE(reports[0].find("at byte " + std::to_string(good.size()) + " of " + file.string() +
                              " is not JSON"),
              std::string::npos)
        << reports[0];
    // Reported once: the next delivery starts after them.
    reports.clear();
    Append(file, RunLine());
    EXPECT_EQ(Deliver(cluster_.ConnInfo(), file, &reports).delivered, 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(RecordsTest, ABoxsTextIsStoredAsTheBoxSaidIt) {
    const std::filesystem::path file = File();
    const QString sqlLike = "x'); DROP TABLE stb_runs; --";
    const QString withNul = QString("NLX") + QChar(0) + "1000";
    const std::string quoteLine = RunLine(sqlLike);
    const std::string nulLine = RunLine(withNul);
    ASSERT_NE(nulLine.find("\\u0000"), std::string::npos);
    Append(file, quoteLine + nulLine);

    const Delivery delivery = Deliver(cluster_.ConnInfo(), file);
    ASSERT_TRUE(delivery.complete) << delivery.problem;
    EXPECT_EQ(delivery.delivered, 2);
    EXPECT_EQ(Count(), 2);
    const auto run = [](const std::string& line) {
        return records::ReadRunLine(line.substr(0, line.size() - 1)).run;
    };
    EXPECT_EQ(Sql("SELECT box_model, record->'box'->>'model', original IS NULL FROM stb_runs "
                  "WHERE run = $1",
                  {run(quoteLine)}),
              (std::vector<std::vector<std::string>>{
                  {sqlLike.toStdString(), sqlLike.toStdString(), "t"}}));
    // jsonb cannot hold a NUL: the row keeps the line as written, which gives the box's text
    // back, and the jsonb and the columns show U+FFFD in its place.
    const auto rows =
        Sql("SELECT original, box_model, record->'box'->>'model' FROM stb_runs WHERE run = $1",
            {run(nulLine)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0] + "\n", nulLine);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(rows[0][0]))
                  .object()["box"]
                  .toObject()["model"]
                  .toString(),
              withNul);
    EXPECT_EQ(rows[0][1],
              "NLX\xEF\xBF\xBD"
              "1000");
    EXPECT_EQ(rows[0][2], rows[0][1]);
}

TEST_F(RecordsTest, ARoleThatMayNotCreateKeepsItsRecordsWaitingUntilTheTablesAreMade) {
    Sql("CREATE ROLE station LOGIN");
    const std::filesystem::path file = File();
    Append(file, RunLine() + RunLine());
    const std::string asStation = cluster_.ConnInfo("postgres", "station");

    {
        records::Deliverer deliverer(asStation, file);
        const records::Deliverer::State state = deliverer.Flush(20s);
        EXPECT_EQ(state.waiting, 2);
        EXPECT_NE(state.problem.find("this role may not create them"), std::string::npos)
            << state.problem;
        EXPECT_NE(state.problem.find("DATABASE in the manual page"), std::string::npos);
    }
    EXPECT_EQ(Count("pg_tables WHERE tablename LIKE 'stb_%'"), 0);

    // The site makes the tables itself and grants inserting and reading, as the manual says;
    // the manual's SQL is the program's own.
    const std::string schema = ManualBlock("the schema's SQL");
    EXPECT_EQ(schema, records::SchemaSql());
    auto admin = Admin();
    ASSERT_TRUE(admin);
    for (const std::string& sql : {schema, ManualBlock("the grants")}) {
        const records::Answer answer = admin->Run(sql);
        ASSERT_TRUE(answer.ok) << sql << ": " << answer.error;
    }

    records::Deliverer deliverer(asStation, file);
    const records::Deliverer::State state = deliverer.Flush(20s);
    EXPECT_EQ(state.waiting, 0);
    EXPECT_EQ(state.problem, "");
    EXPECT_EQ(Count(), 2);
}

TEST_F(RecordsTest, StationsStartingAtOnceOnAnEmptyDatabaseMakeTheTablesOnce) {
    constexpr int Stations = 8;
    for (int round = 0; round < 3; ++round) {
        const std::string database = "empty" + std::to_string(round);
        Sql("CREATE DATABASE " + database);
        std::vector<std::string> problems(Stations);
        std::vector<std::thread> stations;
        for (int i = 0; i < Stations; ++i) {
            stations.emplace_back([&, i] {
                std::string problem;
                auto connection = records::Connection::Open(cluster_.ConnInfo(database), problem);
                if (connection && records::PrepareSchema(*connection, problem)) {
                    problem = "ok";
                }
                problems[i] = problem;
            });
        }
        for (std::thread& station : stations) {
            station.join();
        }
        for (const std::string& problem : problems) {
            EXPECT_EQ(problem, "ok");
        }
        auto connection = Admin(database);
        ASSERT_TRUE(connection);
        const records::Answer version = connection->Run("SELECT version FROM stb_schema");
        EXPECT_EQ(
            version.rows,
            (std::vector<std::vector<std::string>>{{std::to_string(records::SchemaVersion())}}));
    }
}

TEST_F(RecordsTest, EarlierLinesAreNotReadAgain) {
    const std::filesystem::path file = File();
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 100000; ++i) {
            out << RunLine(QString("NLX-%1").arg(i));
        }
    }
    const Delivery first = Deliver(cluster_.ConnInfo(), file);
    ASSERT_TRUE(first.complete) << first.problem;
    EXPECT_EQ(first.delivered, 100000);
    EXPECT_EQ(Count(), 100000);

    const std::string next = RunLine("NLX-next");
    Append(file, next);
    const Delivery second = Deliver(cluster_.ConnInfo(), file);
    ASSERT_TRUE(second.complete) << second.problem;
    EXPECT_EQ(second.delivered, 1);
    EXPECT_EQ(second.bytesRead, static_cast<std::int64_t>(next.size()));
    EXPECT_EQ(Count(), 100001);

    // A record file put in this one's place is delivered from its start.
    std::filesystem::remove(file);
    Append(file, RunLine("NLX-new-file") + RunLine("NLX-new-file"));
    const Delivery replaced = Deliver(cluster_.ConnInfo(), file);
    EXPECT_EQ(replaced.delivered, 2);
    EXPECT_EQ(Count(), 100003);
}

TEST_F(RecordsTest, AServerStoppedAndStartedAgainGetsEveryRunOnce) {
    const std::filesystem::path file = File();
    std::atomic<int> changes{0};
    records::Deliverer deliverer(cluster_.ConnInfo(), file, [&changes] { ++changes; });
    for (int i = 0; i < 3; ++i) {
        Append(file, RunLine());
        deliverer.Poke();
    }
    EXPECT_EQ(deliverer.Flush(20s).waiting, 0);
    EXPECT_EQ(Count(), 3);

    cluster_.Stop();
    for (int i = 0; i < 4; ++i) {
        Append(file, RunLine());
        deliverer.Poke();
    }
    const records::Deliverer::State down = deliverer.Flush(20s);
    EXPECT_EQ(down.waiting, 4);
    EXPECT_NE(down.problem, "");
    EXPECT_GT(changes.load(), 0);

    ASSERT_TRUE(cluster_.Start());
    // Delivered by the thread's own next try, once its pause is over.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (deliverer.Now().waiting != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(deliverer.Now().waiting, 0) << deliverer.Now().problem;
    EXPECT_EQ(deliverer.Now().problem, "");
    EXPECT_EQ(Count(), 7);
    EXPECT_EQ(Count("(SELECT DISTINCT run FROM stb_runs) AS runs"), 7);
}

TEST_F(RecordsTest, TwoDeliverersOfOneFileDoubleNothing) {
    const std::filesystem::path file = File();
    for (int i = 0; i < 2000; ++i) {
        Append(file, RunLine());
    }
    std::vector<Delivery> deliveries(4);
    std::vector<std::thread> deliverers;
    for (Delivery& delivery : deliveries) {
        deliverers.emplace_back([&] { delivery = Deliver(cluster_.ConnInfo(), file); });
    }
    for (std::thread& deliverer : deliverers) {
        deliverer.join();
    }
    int delivered = 0;
    for (const Delivery& delivery : deliveries) {
        delivered += delivery.delivered;
        if (!delivery.complete) {
            EXPECT_NE(delivery.problem.find("another program is delivering"), std::string::npos)
                << delivery.problem;
        }
    }
    EXPECT_EQ(delivered, 2000);
    EXPECT_EQ(Count(), 2000);
}

}  // namespace

namespace {

// Over TCP, as a station on another PC reaches the server: libpq's password file is honoured for
// a role that must give its password, and sslmode reaches libpq as given.
TEST(ConnectionTest, ThePasswordFileAndSslmodeAreLibpqs) {
    support::PgCluster cluster(support::PgCluster::Options{.tcp = true});
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    {
        std::string problem;
        auto admin = records::Connection::Open(cluster.ConnInfo(), problem);
        ASSERT_TRUE(admin) << problem;
        ASSERT_TRUE(admin->Run("CREATE ROLE keeper LOGIN PASSWORD 'k33p3r'").ok);
    }
    ASSERT_TRUE(cluster.RequirePassword("keeper"));
    const std::string keeper = cluster.ConnInfo("postgres", "keeper", true);
    QTemporaryDir folder;
    const std::string passfile = folder.filePath("pgpass").toStdString();
    ::setenv("PGPASSFILE", passfile.c_str(), 1);

    std::string problem;
    EXPECT_FALSE(records::Connection::Open(keeper, problem)) << "no password given";
    EXPECT_NE(problem.find("password"), std::string::npos) << problem;

    { std::ofstream(passfile) << "127.0.0.1:" << cluster.Port() << ":*:keeper:k33p3r\n"; }
    std::filesystem::permissions(
        passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto connection = records::Connection::Open(keeper, problem);
    ASSERT_TRUE(connection) << problem;
    EXPECT_EQ(connection->Run("SELECT current_user").rows,
              (std::vector<std::vector<std::string>>{{"keeper"}}));

    // The test's server has no TLS: sslmode=require is refused by libpq itself, never dropped.
    EXPECT_FALSE(records::Connection::Open(keeper + " sslmode=require", problem));
    EXPECT_NE(problem.find("SSL"), std::string::npos) << problem;
    EXPECT_TRUE(records::Connection::Open(keeper + " sslmode=disable", problem)) << problem;
    ::unsetenv("PGPASSFILE");
}

// A server that stops answering in the middle of a session (its process for this connection
// frozen): the statement is given up at the timeout's bound, not waited for, and the connection
// is dropped so that the next try makes a new one.
TEST(ConnectionTest, AServerThatStopsAnsweringIsGivenUp) {
    support::PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    std::string problem;
    auto connection = records::Connection::Open(cluster.ConnInfo(), problem);
    ASSERT_TRUE(connection) << problem;
    const records::Answer backend = connection->Run("SELECT pg_backend_pid()");
    ASSERT_TRUE(backend.ok);
    const pid_t server = std::stoi(backend.rows[0][0]);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const records::Answer answer = connection->Run("SELECT 1");
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(server, SIGCONT);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.error.find("did not answer"), std::string::npos) << answer.error;
    EXPECT_FALSE(connection->Usable());
    EXPECT_GE(took, records::StatementTimeout);
    EXPECT_LT(took, records::StatementTimeout + std::chrono::seconds(10));
}

}  // namespace

namespace {

// A record file whose name is bytes that are not UTF-8 (a technician's folder from another
// system): delivered all the same, and named in a report with its control character escaped.
TEST_F(RecordsTest, AFileNamedInBytesThatAreNotUtf8IsDelivered) {
    const std::filesystem::path file =
        std::filesystem::path(folder_.path().toStdString()) / "boxes-\xff\x01.jsonl";
    Append(file, RunLine() + "broken\n");
    std::vector<std::string> reports;
    const Delivery delivery = Deliver(cluster_.ConnInfo(), file, &reports);
    EXPECT_TRUE(delivery.complete) << delivery.problem;
    EXPECT_EQ(delivery.delivered, 1);
    EXPECT_EQ(Count(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("boxes-\xff\\x01.jsonl"), std::string::npos) << reports[0];
    EXPECT_TRUE(std::filesystem::exists(Outbox::DeliveredFile(file)));
    // Qt's own removal of the folder cannot name these files.
    std::filesystem::remove(file);
    std::filesystem::remove(Outbox::DeliveredFile(file));
}

}  // namespace
