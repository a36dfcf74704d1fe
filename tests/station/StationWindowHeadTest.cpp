// The head of the station's window and what its tiles say of the package, on Qt's offscreen
// platform: a library named with its package count and each box's package on its tile, and the
// warning while another running station carries this one's name. The boxes are stb-sim's,
// upgraded by the real program; the other station is a real publisher on a server of the test's
// own.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "package/Library.h"
#include "station/StationWindow.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"
#include "tests/support/StbSim.h"
#ifdef STB_LIVE_STATE
#include "fleet/LivePublisher.h"
#include "station/StationLive.h"
#include "tests/support/PgCluster.h"
#endif

using namespace station;

namespace {

constexpr int HeadArea = 65536;
constexpr int BlockSize = 1024;

// A label's text, as a test's failure shows it best.
std::string Text(const QWidget* widget, const char* name) {
    const auto* label = widget->findChild<QLabel*>(name);
    return label != nullptr ? label->text().toStdString() : std::string("(no ") + name + ")";
}

bool AllEnded(const Station& station) {
    return std::none_of(station.Ports().begin(), station.Ports().end(),
                        [](const PortRunner* port) { return port->Active(); });
}

StationOptions Options(const QString& folder, const QStringList& ports) {
    StationOptions options;
    options.ports = ports;
    options.folder = folder;
    options.program = STB_DOWNLOADER_PROGRAM;
    return options;
}

}  // namespace

// A library of two packages, one per model, and a bench of three boxes: one of each model and one
// of a model the library holds no package for. The head names the library and how many packages
// it holds (a subfolder without install.inc is none of them); each tile names its box's package,
// and the box no package is made for is shown with none.
TEST(StationWindowHead, NamesTheLibraryAndEachTileTheBoxsPackage) {
    support::TempFolder library;
    const std::string models[2] = {"NLX-1000", "NLX-2000"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(support::WritePackage(library.Path() / ("nlx" + std::to_string(i + 1) + "000"),
                                          "001A2B\r\n" + models[i] + "\r\n01.02\r\n01.06\r\n",
                                          support::PatternImage(HeadArea + 4 * BlockSize, i)));
    }
    const QString folder = QString::fromStdString(library.Path().string());
    ASSERT_TRUE(QDir().mkpath(folder + "/notes"));

    // The ports in another order than the library's, so that a tile showing the packages in
    // turn, or the first one, is caught.
    const char* boxModels[3] = {"NLX-2000", "NLX-3000", "NLX-1000"};
    support::StbSim sims[3];
    QStringList ports;
    for (int i = 0; i < 3; ++i) {
        ports << QString::fromStdString(
            sims[i].Start(STB_SIM_PROGRAM, {"--fast", "--model", boxModels[i]}));
        ASSERT_TRUE(ports.back().startsWith("/dev/")) << sims[i].Problems();
    }
    StationOptions options = Options(folder, ports);
    options.library = std::make_shared<package::Library>(package::ReadLibrary(library.Path()));
    Station station(options);
    StationWindow window(station);
    window.show();
    const std::string head = "Package library " + library.Path().string() + ": 2 packages";
    EXPECT_EQ(Text(&window, "Package"), head) << "before a box";
    station.Start();
    ASSERT_EQ(window.Tiles().size(), 3u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.Total().Total() == 3; }, 30000));
    QTest::qWait(300);  // the window's next redraw

    EXPECT_EQ(Text(&window, "Package"), head);
    const struct {
        const char* box;
        const char* outcome;
    } expected[3] = {
        {"NLX-2000   hw 01.02   sw 01.05   package nlx2000", "UPGRADED"},
        {"NLX-3000   hw 01.02   sw 01.05", "REFUSED"},
        {"NLX-1000   hw 01.02   sw 01.05   package nlx1000", "UPGRADED"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(boxModels[i]);
        const PortTile* tile = window.Tiles()[i];
        EXPECT_EQ(Text(tile, "Box"), expected[i].box);
        EXPECT_EQ(Text(tile, "Outcome").rfind(expected[i].outcome, 0), 0u) << Text(tile, "Outcome");
    }
    EXPECT_NE(Text(&window, "Totals").find("3 boxes: 2 upgraded, 0 already current, 1 refused"),
              std::string::npos)
        << Text(&window, "Totals");

    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AllEnded(station); }, 10000));
}

// What the live view tells of namesakes, in turn: the head warns with the station's name (and how
// many others carry it), and says nothing once none does, until one comes again.
TEST(StationWindowHead, WarnsWhileAnotherRunningStationHasItsName) {
    StationOptions options = Options(QDir::tempPath(), {});
    options.stationName = "line 3";
    Station station(options);
    StationWindow window(station);
    window.show();
    const QLabel* warning = window.findChild<QLabel*>("Namesakes");
    ASSERT_NE(warning, nullptr);
    EXPECT_FALSE(warning->isVisible()) << "a warning before the live view told of a namesake";

    const struct {
        int others;
        const char* shown;  // null: no warning
    } told[] = {
        {1, "Another running station is also named line 3: give each its own --station-name"},
        {2, "2 other running stations are also named line 3: give each its own --station-name"},
        {0, nullptr},
        {1, "Another running station is also named line 3: give each its own --station-name"},
        {0, nullptr},
    };
    for (const auto& row : told) {
        SCOPED_TRACE(row.others);
        window.ShowNamesakes(row.others);
        EXPECT_EQ(warning->isVisible(), row.shown != nullptr);
        EXPECT_EQ(warning->text().toStdString(), row.shown != nullptr ? row.shown : "");
    }
}

#ifdef STB_LIVE_STATE
// The whole way: the station's live state on a real server, and another running station of the
// same name on another PC. The warning comes with the live view's count and goes once that
// station has stopped.
TEST(StationWindowHead, TheLiveViewsNamesakeComesAndGoes) {
    support::PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    StationOptions options = Options(QDir::tempPath(), {"/nonexistent/ttyUSB0"});
    options.stationName = "line 3";
    Station station(options);
    StationWindow window(station);
    StationLive live(station, QString::fromStdString(cluster.ConnInfo()), station.Name());
    QObject::connect(&live, &StationLive::Namesakes, &window, &StationWindow::ShowNamesakes);
    window.show();
    station.Start();
    const QLabel* warning = window.findChild<QLabel*>("Namesakes");
    ASSERT_NE(warning, nullptr);

    // Beyond two heartbeats: the count is taken at each.
    constexpr int Patience = 4 * fleet::LivePublisher::HeartbeatEvery.count() * 1000;
    auto other = std::make_unique<fleet::LivePublisher>(cluster.ConnInfo(), "line 3", "other-pc");
    other->SetPort("/dev/ttyUSB0", fleet::LivePort{});
    ASSERT_TRUE(QTest::qWaitFor([&] { return warning->isVisible(); }, Patience));
    EXPECT_EQ(warning->text().toStdString(),
              "Another running station is also named line 3: give each its own --station-name");

    other.reset();  // it writes that it has stopped
    EXPECT_TRUE(QTest::qWaitFor([&] { return !warning->isVisible(); }, Patience))
        << warning->text().toStdString();

    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AllEnded(station); }, 10000));
}
#endif
