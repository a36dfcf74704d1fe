// A station's live state on a real server: progress written at most once a second while a stage
// goes at once, and a server that stops and starts again getting the latest state.

#include "fleet/LivePublisher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include "tests/fleet/LiveRig.h"

using namespace dashboard_test;

namespace {

fleet::LivePort Stage(const std::string& stage, int download = 0) {
    fleet::LivePort port;
    port.stage = stage;
    port.download = download;
    return port;
}

std::string Row(PGconn* db, const std::string& instance) {
    return Query(db,
                 "SELECT stage || ' ' || download FROM stb_live WHERE instance = $1 AND port = "
                 "'/dev/ttyUSB0'",
                 {instance});
}

}  // namespace

TEST(LivePublisher, ProgressAtMostOnceASecondAndNoneOfItLost) {
    support::PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    MakeTables(cluster.ConnInfo());
    fleet::Connection db = Connect(cluster.ConnInfo());
    // Every write of the port's row, counted by the server.
    Query(db.get(), "CREATE TABLE writes (n integer)");
    Query(db.get(), "INSERT INTO writes VALUES (0)");
    Query(db.get(), R"(CREATE FUNCTION count_write() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN UPDATE writes SET n = n + 1; RETURN NULL; END $$)");
    Query(db.get(), R"(CREATE TRIGGER counted AFTER INSERT OR UPDATE ON stb_live FOR EACH ROW
        WHEN (NEW.port = '/dev/ttyUSB0') EXECUTE FUNCTION count_write())");

    fleet::LivePublisher publisher(cluster.ConnInfo(), "bench", "pc");
    publisher.SetPort("/dev/ttyUSB0", Stage("transfer"));
    ASSERT_TRUE(
        Eventually([&] { return Row(db.get(), publisher.Instance()) == "transfer 0"; }, 15000));
    // Forty steps of progress within about a second, as a fast line gives them.
    for (int percent = 1; percent <= 40; ++percent) {
        publisher.SetPort("/dev/ttyUSB0", Stage("transfer", percent));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The last step arrives, though no stage follows it.
    ASSERT_TRUE(
        Eventually([&] { return Row(db.get(), publisher.Instance()) == "transfer 40"; }, 10000));
    const int progressWrites = std::stoi(Query(db.get(), "SELECT n FROM writes")) - 1;
    EXPECT_GE(progressWrites, 1);
    EXPECT_LE(progressWrites, 4) << "forty steps in a second are a few writes, not forty";

    // A stage goes at once after progress, not a second later behind it.
    publisher.SetPort("/dev/ttyUSB0", Stage("transfer", 41));
    publisher.SetPort("/dev/ttyUSB0", Stage("flash", 0));
    ASSERT_TRUE(
        Eventually([&] { return Row(db.get(), publisher.Instance()) == "flash 0"; }, 10000));
}

TEST(LivePublisher, AServerDownAndUpAgainGetsTheLatestState) {
    support::PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    MakeTables(cluster.ConnInfo());
    cluster.Stop();

    std::atomic<int> lost = 0;
    std::atomic<int> reached = 0;
    fleet::LivePublisher publisher(cluster.ConnInfo(), "bench", "pc");
    publisher.OnConnection(
        [&](bool connected, const std::string&) { ++(connected ? reached : lost); });
    // Handed over at once while nothing answers; many states, of which the latest counts.
    for (int percent = 0; percent <= 100; ++percent) {
        publisher.SetPort("/dev/ttyUSB0", Stage("transfer", percent));
    }
    publisher.SetPort("/dev/ttyUSB0", Stage("ended"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(cluster.Start());
    fleet::Connection db = Connect(cluster.ConnInfo());
    ASSERT_TRUE(
        Eventually([&] { return Row(db.get(), publisher.Instance()) == "ended 0"; }, 40000));
    const std::string firstBeat =
        Query(db.get(), "SELECT heartbeat FROM stb_live WHERE instance = $1 AND port = ''",
              {publisher.Instance()});
    EXPECT_FALSE(firstBeat.empty());

    // Stopped mid-session: what changed meanwhile arrives once it answers again, and the
    // heartbeat goes on.
    db.reset();
    cluster.Stop();
    publisher.SetPort("/dev/ttyUSB0", Stage("greeting"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(cluster.Start());
    db = Connect(cluster.ConnInfo());
    ASSERT_TRUE(
        Eventually([&] { return Row(db.get(), publisher.Instance()) == "greeting 0"; }, 40000));
    EXPECT_EQ(Query(db.get(),
                    "SELECT heartbeat > $2::timestamptz FROM stb_live WHERE instance = $1 AND "
                    "port = ''",
                    {publisher.Instance(), firstBeat}),
              "t");
    EXPECT_GE(lost.load(), 1);
    EXPECT_GE(reached.load(), 2);
}
