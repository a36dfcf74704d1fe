// The live view in a real browser on a real database: the page's first picture and its live
// updates without a reload, what it shows of a station and its ports, text from boxes as text,
// and what keeps it safe to leave running. Stations here are publishers of the live state, as a
// station holds one; StationsTest.cpp runs the stations themselves.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "fleet/LivePublisher.h"
#include "tests/dashboard/DashboardRig.h"
#include "tests/dashboard/HeadlessBrowser.h"

using namespace dashboard_test;

namespace {

fleet::LivePort Port(const std::string& stage, const std::string& model, int download = 0) {
    fleet::LivePort port;
    port.stage = stage;
    port.box = QJsonDocument(QJsonObject{{"model", QString::fromStdString(model)}})
                   .toJson(QJsonDocument::Compact)
                   .toStdString();
    port.download = download;
    return port;
}

// The page's cards, as the technician reads them: name, badges, and each port's text.
const char* const CardsScript = R"js(
JSON.stringify([...document.querySelectorAll('.station')].map((card) => ({
  name: card.querySelector('h2 .name').textContent,
  badges: [...card.querySelectorAll('.badge')].map((b) => b.textContent),
  ports: [...card.querySelectorAll('.port')].map((p) => p.textContent),
})))
)js";

QString PageText(HeadlessBrowser& browser) {
    return browser.Evaluate("document.body.innerText").toString();
}

}  // namespace

class DashboardPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
        db = Connect(cluster.ConnInfo());
        ASSERT_TRUE(db);
        ASSERT_TRUE(browser.Ready()) << browser.Problem().toStdString();
    }

    void OpenPage() {
        ASSERT_TRUE(dashboard.Start(cluster.ConnInfo(), errors.string()));
        ASSERT_TRUE(browser.Navigate(QString::fromStdString(dashboard.url)))
            << browser.Problem().toStdString();
        // The same page from here on: a reload would lose this.
        browser.Evaluate("window.openedOnce = true");
    }

    bool SamePage() { return browser.Evaluate("window.openedOnce === true").toBool(); }

    bool PageSays(const QString& text, int ms = 10000) {
        const QString quoted =
            QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
        return browser.WaitFor("document.body.innerText.includes(" + quoted + "[0])", ms);
    }

    support::PgCluster cluster;
    fleet::Connection db;
    HeadlessBrowser browser;
    Dashboard dashboard;
    std::filesystem::path errors = std::filesystem::path(cluster.Folder()) / "dashboard-stderr.txt";
};

// Started before any station, on a database without the tables: an empty fleet that waits.
// Then a station appears, and each change of its ports reaches the open page.
TEST_F(DashboardPage, WaitsForTheTablesThenFollowsTheStationsOnTheOpenPage) {
    OpenPage();
    ASSERT_TRUE(PageSays("No station has reported yet.")) << PageText(browser).toStdString();
    EXPECT_TRUE(PageSays("Waiting for the first station"));

    MakeTables(cluster.ConnInfo());
    fleet::LivePublisher bench(cluster.ConnInfo(), "bench 1", "pc-a");
    bench.SetPort("/dev/ttyUSB10", Port("greeting", ""));
    bench.SetPort("/dev/ttyUSB2", Port("transfer", "<b>x</b>", 40));
    ASSERT_TRUE(PageSays("bench 1")) << PageText(browser).toStdString();

    const QJsonArray cards =
        QJsonDocument::fromJson(browser.Evaluate(CardsScript).toString().toUtf8()).array();
    ASSERT_EQ(cards.size(), 1);
    const QJsonObject card = cards[0].toObject();
    EXPECT_EQ(card["name"].toString(), "bench 1");
    EXPECT_TRUE(card["badges"].toArray().isEmpty());
    const QJsonArray ports = card["ports"].toArray();
    ASSERT_EQ(ports.size(), 2);
    // Ports by their device names, in the order a technician counts them.
    EXPECT_TRUE(ports[0].toString().startsWith("/dev/ttyUSB2transfer"))
        << ports[0].toString().toStdString();
    EXPECT_TRUE(ports[1].toString().startsWith("/dev/ttyUSB10greeting"));
    // The box's model is the eight characters it sent, not markup.
    EXPECT_TRUE(ports[0].toString().contains("<b>x</b>"));
    EXPECT_TRUE(browser.Evaluate("document.querySelector('.station b') === null").toBool());
    EXPECT_TRUE(ports[0].toString().contains("40%"));

    // Progress, an outcome and a record, each on the page that is open.
    QElapsedTimer seen;
    seen.start();
    bench.SetPort("/dev/ttyUSB2", Port("flash", "<b>x</b>", 100));
    ASSERT_TRUE(PageSays("100%"));
    std::printf("a change reached the open page after %lld ms\n",
                static_cast<long long>(seen.elapsed()));
    fleet::LivePort ended = Port("ended", "<b>x</b>", 100);
    ended.outcome = "upgraded";
    bench.SetPort("/dev/ttyUSB2", ended);
    EXPECT_TRUE(PageSays("last box: upgraded"));
    AddRecord(db.get(), Record("bench 1", "/dev/ttyUSB2", "upgraded", "<b>x</b>"));
    ASSERT_TRUE(
        browser.WaitFor("document.querySelectorAll('#records tbody tr').length === 1", 10000));
    EXPECT_EQ(
        browser.Evaluate("document.querySelector('#records tbody .model').textContent").toString(),
        "<b>x</b>");
    EXPECT_TRUE(PageSays("Today: 1 upgraded, 0 already current"));
    EXPECT_TRUE(browser.Evaluate("document.querySelector('#records b') === null").toBool());
    EXPECT_TRUE(SamePage()) << "the page was loaded again";
}

// A port whose last three boxes failed asks for its cable to be checked; two stations of one
// name are both shown, each with a warning; a station started again on its PC replaces its old
// rows.
TEST_F(DashboardPage, FlagsAPortThatKeepsFailingAndStationsThatShareAName) {
    MakeTables(cluster.ConnInfo());
    OpenPage();
    auto first = std::make_unique<fleet::LivePublisher>(cluster.ConnInfo(), "line 3", "pc-a");
    fleet::LivePort failing = Port("ended", "NLX-1000");
    failing.outcome = "failed";
    failing.failuresInRow = 2;
    first->SetPort("/dev/ttyUSB0", failing);
    first->SetPort("/dev/ttyUSB1", Port("transfer", "NLX-1000", 10));
    ASSERT_TRUE(PageSays("line 3"));
    EXPECT_FALSE(PageSays("check the cable", 2500)) << "two failures are not yet a pattern";
    failing.failuresInRow = 3;
    first->SetPort("/dev/ttyUSB0", failing);
    ASSERT_TRUE(PageSays("check the cable"));
    EXPECT_EQ(
        browser.Evaluate("document.querySelector('.port.check .name').textContent").toString(),
        "/dev/ttyUSB0");

    fleet::LivePublisher other(cluster.ConnInfo(), "line 3", "pc-b");
    other.SetPort("/dev/ttyS0", Port("greeting", ""));
    ASSERT_TRUE(browser.WaitFor("document.querySelectorAll('.station').length === 2", 15000));
    ASSERT_TRUE(
        browser.WaitFor("document.querySelectorAll('.badge.namesake').length === 2", 15000));
    EXPECT_TRUE(PageSays("More than one running station is named line 3"));

    // The first station starts again on its PC: its earlier start's rows go.
    first.reset();
    fleet::LivePublisher again(cluster.ConnInfo(), "line 3", "pc-a");
    again.SetPort("/dev/ttyUSB0", Port("greeting", ""));
    ASSERT_TRUE(Eventually(
        [&] {
            return Query(db.get(),
                         "SELECT count(DISTINCT instance) FROM stb_live WHERE host = 'pc-a'") ==
                       "1" &&
                   Query(db.get(), "SELECT count(*) FROM stb_live WHERE instance = $1",
                         {again.Instance()}) == "2";
        },
        15000));
    EXPECT_TRUE(browser.WaitFor("document.querySelectorAll('.station').length === 2", 10000));
    EXPECT_FALSE(PageSays("check the cable", 2000));
}

// Only requests that name the server are answered; every answer carries the policy; CSV cells
// cannot run; nothing of the connection reaches the page, even when the server is down.
TEST_F(DashboardPage, SafeToLeaveRunning) {
    MakeTables(cluster.ConnInfo());
    AddRecord(db.get(), Record("=HYPERLINK(\"http://x\")", "/dev/ttyUSB0", "failed", "+1+1"));
    AddRecord(db.get(), Record("bench", "@SUM(A1)", "upgraded", "-2+3"));
    // Yesterday's record is not today's.
    AddRecord(db.get(), Record("bench", "/dev/ttyUSB0", "upgraded", "OLD", 2 * 86400));
    OpenPage();

    for (const std::string path : {"/", "/events", "/state.json", "/today.csv", "/dashboard.js"}) {
        const httplib::Result refused =
            dashboard.Get(path, "attacker.example:" + std::to_string(dashboard.port));
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 421) << path;
        EXPECT_EQ(refused->body.find("NLX"), std::string::npos);
    }
    const httplib::Result page = dashboard.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // The policy holds in the browser: an inline script does not run.
    browser.Evaluate(
        "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
        "document.body.append(s)");
    EXPECT_FALSE(browser.Evaluate("window.ran === 1").toBool());

    const httplib::Result csv = dashboard.Get("/today.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    const std::string& text = csv->body;
    EXPECT_EQ(text.find("OLD"), std::string::npos) << text;
    EXPECT_NE(text.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << text;
    EXPECT_NE(text.find(",'+1+1,"), std::string::npos) << text;
    EXPECT_NE(text.find(",'@SUM(A1),"), std::string::npos) << text;
    EXPECT_NE(text.find(",'-2+3,"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "a header and two lines";

    const auto connectionShown = [&](const std::string& shown) {
        return shown.find(cluster.Folder()) != std::string::npos ||
               shown.find("port=" + std::to_string(cluster.Port())) != std::string::npos ||
               shown.find(std::to_string(cluster.Port())) != std::string::npos;
    };
    ASSERT_TRUE(PageSays("Latest records"));
    EXPECT_FALSE(connectionShown(PageText(browser).toStdString()));
    cluster.Stop();
    ASSERT_TRUE(PageSays("the database cannot be read now", 15000));
    EXPECT_FALSE(connectionShown(PageText(browser).toStdString()));
    EXPECT_FALSE(connectionShown(dashboard.Get("/state.json")->body));
    const httplib::Result down = dashboard.Get("/today.csv");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_FALSE(connectionShown(down->body));
    // The program's own log says why, for its administrator.
    std::ifstream log(errors);
    const std::string said((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(said.find("the database cannot be read"), std::string::npos) << said;

    cluster.Start();
    EXPECT_TRUE(PageSays("live", 20000));
    EXPECT_TRUE(SamePage());
}

// A connection string with a password is refused without a word of the password, also when it
// cannot be read at all (libpq's reason would quote the part it stumbled on).
TEST(DashboardProgram, RefusesAPasswordInTheConnectionStringWithoutSayingIt) {
    const struct {
        const char* conninfo;
        const char* said;
    } cases[] = {
        {"host=db.example user=sv password=hunter2", "password file"},
        {"postgresql://sv:hun%zzter2@db.example/workshop", "neither key=value pairs nor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        support::ChildProcess::Setup setup;
        const std::filesystem::path said = std::filesystem::temp_directory_path() /
                                           ("stb-dashboard-" + std::to_string(::getpid()));
        setup.stderrPath = said.string();
        support::ChildProcess program({STB_DASHBOARD_PROGRAM, "--database", c.conninfo}, setup);
        EXPECT_EQ(program.Wait(), 2);
        std::ifstream file(said);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        std::filesystem::remove(said);
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find("hun"), std::string::npos) << text;
    }
}
