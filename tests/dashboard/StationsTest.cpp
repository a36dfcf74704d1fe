// Stations of stb-sim boxes publishing to a real server, the dashboard on it, and the page open
// in headless Chromium: the first picture, its updates as the boxes go, a box's markup shown as
// text, a station that stops answering marked offline, and a port that keeps failing flagged.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <set>

#include "tests/dashboard/DashboardRig.h"
#include "tests/dashboard/HeadlessBrowser.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"
#include "tests/support/StbSim.h"

using namespace dashboard_test;

namespace {

// 64 blocks after the head area; at the boxes' pace below, a box takes a few seconds.
const std::string Image = support::PatternImage(65536 + 64 * 1024);

// A box that stays on its line after its run, as a box left connected does, until it is ended.
std::string StartBox(support::StbSim& sim, const std::filesystem::path& home, int n,
                     std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--fast", "--reply-delay-ms", "15", "--flash-step-ms", "40"});
    support::ChildProcess::Setup setup;
    setup.stderrPath = (home / ("box" + std::to_string(n) + ".log")).string();
    return sim.Start(STB_SIM_PROGRAM, options, setup);
}

// Points the port's name at a box's device at once (a rename): a run opens one or the other.
void Repoint(const std::filesystem::path& link, const std::string& device) {
    const std::filesystem::path fresh = link.string() + ".new";
    std::filesystem::remove(fresh);
    std::filesystem::create_symlink(device, fresh);
    std::filesystem::rename(fresh, link);
}

struct Station {
    std::unique_ptr<support::ChildProcess> process;

    // Its record file and its standard error are `file`.jsonl and `file`.stderr in `home`.
    void Start(const std::filesystem::path& folder, const std::filesystem::path& home,
               const std::string& conninfo, const std::string& name, const std::string& file,
               const std::vector<std::filesystem::path>& ports) {
        std::vector<std::string> args{STB_DOWNLOADER_PROGRAM,
                                      "--station",
                                      "--no-window",
                                      "--database",
                                      conninfo,
                                      "--station-name",
                                      name,
                                      "--record",
                                      (home / (file + ".jsonl")).string()};
        for (const std::filesystem::path& port : ports) {
            args.insert(args.end(), {"--port", port.string()});
        }
        support::ChildProcess::Setup setup;
        setup.workDir = folder.string();
        setup.stderrPath = (home / (file + ".stderr")).string();
        process = std::make_unique<support::ChildProcess>(args, setup);
    }
};

const char* const PortsScript = R"js(
JSON.stringify(Object.fromEntries([...document.querySelectorAll('.station')].map((card) => [
  card.dataset.station,
  {offline: card.classList.contains('offline'),
   ports: Object.fromEntries([...card.querySelectorAll('.port')].map((p) => [
     p.querySelector('.name').textContent, p.textContent]))}])))
)js";

}  // namespace

class StationsOnThePage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
        ASSERT_TRUE(support::WritePackage(package.Path(), support::DemoDescriptor, Image));
        ASSERT_TRUE(browser.Ready()) << browser.Problem().toStdString();
        ASSERT_TRUE(dashboard.Start(cluster.ConnInfo(), (home.Path() / "dashboard.log").string()));
        ASSERT_TRUE(browser.Navigate(QString::fromStdString(dashboard.url)))
            << browser.Problem().toStdString();
        browser.Evaluate("window.openedOnce = true");
    }

    QJsonObject Ports() {
        return QJsonDocument::fromJson(browser.Evaluate(PortsScript).toString().toUtf8()).object();
    }

    std::string Said(const std::string& name) { return support::ReadBytes(home.Path() / name); }

    support::PgCluster cluster;
    support::TempFolder home;
    support::PackageFolder package;
    HeadlessBrowser browser;
    Dashboard dashboard;
};

TEST_F(StationsOnThePage, FollowsABenchAsItsBoxesGoAndMarksItOfflineWhenItStops) {
    support::StbSim good;
    support::StbSim marked;
    const std::filesystem::path first = home.Path() / "ttyA0";
    const std::filesystem::path second = home.Path() / "ttyA1";
    Repoint(first, StartBox(good, home.Path(), 0));
    // Its model is markup: the package does not fit it, and the page shows what it said.
    Repoint(second, StartBox(marked, home.Path(), 1, {"--model", "<b>x</b>"}));
    Station bench;
    bench.Start(package.Path(), home.Path(), cluster.ConnInfo(), "bench <i>A</i>", "bench-a",
                {first, second});

    // The first picture, then the page follows the boxes: the stages and percentages it shows
    // on the way, until both boxes have ended.
    std::set<QString> seen;
    const QString a = QString::fromStdString(first.string());
    const QString b = QString::fromStdString(second.string());
    ASSERT_TRUE(Eventually(
        [&] {
            const QJsonObject ports = Ports()["bench <i>A</i>"].toObject()["ports"].toObject();
            seen.insert(ports[a].toString());
            return ports[a].toString().contains("last box: upgraded") &&
                   ports[b].toString().contains("last box: refused");
        },
        60000))
        << QJsonDocument(Ports()).toJson().toStdString() << Said("bench-a.stderr");
    // Progress reached the open page on the way, not only the end.
    EXPECT_TRUE(std::any_of(
        seen.begin(), seen.end(),
        [&](const QString& text) { return text.contains("%") && !text.contains("last box:"); }))
        << "seen: " << QStringList(seen.begin(), seen.end()).join(" | ").toStdString();

    const QJsonObject ports = Ports()["bench <i>A</i>"].toObject()["ports"].toObject();
    EXPECT_TRUE(ports[b].toString().contains("<b>x</b>")) << ports[b].toString().toStdString();
    EXPECT_TRUE(
        browser.Evaluate("document.querySelector('.station b, .station i') === null").toBool());
    EXPECT_EQ(
        browser.Evaluate("document.querySelector('.station h2 .name').textContent").toString(),
        "bench <i>A</i>");
    // The records arrive too, and today's counts with them; the box's model as it said it.
    ASSERT_TRUE(
        browser.WaitFor("document.querySelectorAll('#records tbody tr').length === 2", 30000));
    EXPECT_TRUE(
        browser.WaitFor("document.body.innerText.includes('Today: 1 upgraded, 0 already "
                        "current, 1 refused')",
                        10000));
    EXPECT_EQ(browser
                  .Evaluate("[...document.querySelectorAll('#records .model')].map((c) => "
                            "c.textContent).sort().join('|')")
                  .toString(),
              "<b>x</b>|NLX-1000");
    EXPECT_TRUE(browser.Evaluate("document.querySelector('#records b') === null").toBool());
    EXPECT_FALSE(Ports()["bench <i>A</i>"].toObject()["offline"].toBool());

    // The station's PC stops: no last word, no heartbeat.
    bench.process->Signal(SIGKILL);
    ASSERT_TRUE(
        browser.WaitFor("document.querySelector('.station.offline .badge.offline') !== "
                        "null",
                        40000));
    EXPECT_TRUE(browser.Evaluate("window.openedOnce === true").toBool()) << "the page reloaded";
}

TEST_F(StationsOnThePage, APortWhoseBoxesKeepFailingIsFlaggedUntilOneGoesThrough) {
    const std::filesystem::path port = home.Path() / "ttyB0";
    support::StbSim boxes[4];
    Repoint(port, StartBox(boxes[0], home.Path(), 0, {"--bad-ram"}));
    Station bench;
    bench.Start(package.Path(), home.Path(), cluster.ConnInfo(), "bench B", "bench-b", {port});
    const QString name = QString::fromStdString(port.string());
    const auto portText = [&] {
        return Ports()["bench B"].toObject()["ports"].toObject()[name].toString();
    };
    for (int box = 0; box < 4; ++box) {
        SCOPED_TRACE("box " + std::to_string(box));
        const QString outcome = box < 3 ? "last box: failed" : "last box: upgraded";
        ASSERT_TRUE(Eventually([&] { return portText().contains(outcome); }, 40000))
            << portText().toStdString() << Said("bench-b.stderr");
        EXPECT_EQ(portText().contains("check the cable"), box == 2) << portText().toStdString();
        if (box == 3) {
            break;
        }
        // The technician takes the box away, and connects the next: three bad ones, then a
        // good one. Here the swap takes milliseconds, so the station may look at the port again
        // only once the next box is on it; that box, just switched on, misses its first greeting
        // while it boots, and so is not taken for the last one still connected.
        Repoint(port, (home.Path() / "nothing").string());
        boxes[box].Process().Terminate();
        EXPECT_TRUE(boxes[box].Ended(std::chrono::seconds(10)));
        std::vector<std::string> options{"--ignore-greetings", "1"};
        if (box + 1 < 3) {
            options.push_back("--bad-ram");
        }
        Repoint(port, StartBox(boxes[box + 1], home.Path(), box + 1, options));
        // The port's tile leaves the last outcome once the next box answers.
        ASSERT_TRUE(Eventually([&] { return !portText().contains("last box:"); }, 40000))
            << portText().toStdString() << "\nbox " << box + 1 << ":\n"
            << Said("box" + std::to_string(box + 1) + ".log") << Said("bench-b.stderr");
    }
    bench.process->Terminate();
    EXPECT_EQ(bench.process->Wait(), 1) << "a failed box makes the session's status 1";
    // A station that ended says so: stopped, not offline.
    EXPECT_TRUE(browser.WaitFor("document.querySelector('.station.stopped') !== null", 15000));
}
