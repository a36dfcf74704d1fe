// The station's window on Qt's offscreen platform: a tile per port with its box, outcome, colour
// and log, the package and the counters at the head, the whole log on a click, sixteen tiles on a
// 1366 x 768 screen. The boxes are stb-sim's, upgraded by the real program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>

#include "records/Database.h"
#include "station/StationWindow.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"
#include "tests/support/PgCluster.h"
#include "tests/support/StbSim.h"

using namespace station;

namespace {

constexpr int HeadArea = 65536;
constexpr int BlockSize = 1024;

QString Device(support::StbSim& sim, const std::vector<std::string>& options) {
    // The boxes stay on their lines after their upgrade, as boxes left connected do.
    std::vector<std::string> args{"--fast"};
    args.insert(args.end(), options.begin(), options.end());
    return QString::fromStdString(sim.Start(STB_SIM_PROGRAM, args));
}

QString Text(const QWidget* tile, const char* name) {
    const auto* label = tile->findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QString("(no %1)").arg(name);
}

StationOptions Options(const support::PackageFolder& package, const QStringList& ports) {
    StationOptions options;
    options.ports = ports;
    options.folder = QString::fromStdString(package.Path().string());
    options.program = STB_DOWNLOADER_PROGRAM;
    return options;
}

// A USB serial adapter as the system lists it, on the line of a simulated box.
PortRecord Adapter(const QString& device, const QString& serialNumber) {
    PortRecord record;
    record.name = device;
    record.vendorId = 0x0403;
    record.productId = 0x6001;
    record.serialNumber = serialNumber;
    return record;
}

bool AllEnded(const Station& station) {
    return std::none_of(station.Ports().begin(), station.Ports().end(),
                        [](const PortRunner* port) { return port->Active(); });
}

}  // namespace

// Two ports: one box upgraded, one refused. Each tile keeps its box's outcome in words and colour,
// its model and versions, its bars and the last lines of its log; the head shows the package and
// the counters; a click on a tile shows the port's whole log.
TEST(StationWindow, TilesShowEachBoxAndItsOutcome) {
    support::PackageFolder package;
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor,
                                     support::PatternImage(HeadArea + 8 * BlockSize)));
    support::StbSim good;
    support::StbSim newer;
    const QString goodPort = Device(good, {});
    const QString newerPort = Device(newer, {"--sw-version", "01.07"});
    ASSERT_TRUE(goodPort.startsWith("/dev/") && newerPort.startsWith("/dev/"));

    Station station(Options(package, {goodPort, newerPort}));
    StationWindow window(station);
    window.show();
    station.Start();
    ASSERT_EQ(window.Tiles().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.Total().Total() == 2; }, 30000));
    QTest::qWait(300);  // the window's next redraw

    const PortTile* upgraded = window.Tiles()[0];
    const PortTile* refused = window.Tiles()[1];
    EXPECT_TRUE(Text(upgraded, "PortName").startsWith(goodPort));
    EXPECT_TRUE(Text(upgraded, "Outcome").startsWith("UPGRADED"))
        << Text(upgraded, "Outcome").toStdString();
    EXPECT_TRUE(Text(refused, "Outcome").startsWith("REFUSED"))
        << Text(refused, "Outcome").toStdString();
    EXPECT_EQ(Text(upgraded, "Box"), "NLX-1000   hw 01.02   sw 01.05");
    EXPECT_EQ(Text(refused, "Box"), "NLX-1000   hw 01.02   sw 01.07");
    EXPECT_EQ(upgraded->findChild<QProgressBar*>("DownloadBar")->value(), 100);
    EXPECT_EQ(upgraded->findChild<QProgressBar*>("FlashBar")->value(), 100);
    EXPECT_EQ(refused->findChild<QProgressBar*>("DownloadBar")->value(), 0);
    EXPECT_EQ(
        Text(upgraded, "LogTail"),
        "Software Upgrade OK !!!\nPlease Turn Off and On  !!!\nnotice: Software Upgrade OK !!!!");
    EXPECT_EQ(upgraded->findChild<QLabel*>("Outcome")->palette().color(QPalette::WindowText),
              PortTile::OutcomeColour(RunOutcome::Upgraded));
    EXPECT_EQ(refused->findChild<QLabel*>("Outcome")->palette().color(QPalette::WindowText),
              PortTile::OutcomeColour(RunOutcome::Refused));
    EXPECT_NE(upgraded->palette().color(QPalette::Window),
              refused->palette().color(QPalette::Window));

    const QString head = window.findChild<QLabel*>("Package")->text();
    EXPECT_TRUE(head.contains("NLX-1000") && head.contains("hardware 01.02") &&
                head.contains("software 01.06") && head.contains("image 8192 bytes"))
        << head.toStdString();
    EXPECT_TRUE(window.findChild<QLabel*>("Totals")->text().contains(
        "2 boxes: 1 upgraded, 0 already current, 1 refused, 0 failed, 0 interrupted"));
    EXPECT_TRUE(Text(upgraded, "PortTally").startsWith("upgraded 1   current 0   refused 0"));
    EXPECT_TRUE(Text(refused, "PortTally").startsWith("upgraded 0   current 0   refused 1"));

    QTest::mouseClick(window.Tiles()[0], Qt::LeftButton);
    QDialog* log = window.Tiles()[0]->findChild<QDialog*>("PortLog");
    ASSERT_NE(log, nullptr) << "a click shows no log";
    const QString whole = log->findChild<QPlainTextEdit*>()->toPlainText();
    EXPECT_TRUE(whole.startsWith("1. Check Machine\n  - Pass OUI\n")) << whole.toStdString();
    EXPECT_TRUE(whole.endsWith("notice: Software Upgrade OK !!!!"));
    EXPECT_EQ(whole.count('\n'), 15);

    // The refused box stays connected and answers the next run's greetings: its outcome and its
    // log stay on the tile, which says that the station waits for it to go.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Text(refused, "Stage") == "waiting for the last box to go"; }, 10000))
        << Text(refused, "Stage").toStdString();
    EXPECT_TRUE(Text(refused, "Outcome").startsWith("REFUSED"));
    QTest::mouseClick(window.Tiles()[1], Qt::LeftButton);
    QDialog* refusedLog = window.Tiles()[1]->findChild<QDialog*>("PortLog");
    ASSERT_NE(refusedLog, nullptr);
    EXPECT_EQ(refusedLog->findChild<QPlainTextEdit*>()->toPlainText(),
              "1. Check Machine\n  - Pass OUI\n  - Model : NLX-1000\n  - Hardware version 1.02\n"
              "  - Software version 1.07\n  - This STB software version is higher !!\n"
              "notice: This STB software version is higher !!");

    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::none_of(station.Ports().begin(), station.Ports().end(),
                                [](const PortRunner* port) { return port->Active(); });
        },
        10000));
    EXPECT_EQ(station.Total().Total(), 2) << "a run waiting for a box is no box";
}

// Sixteen ports on a 1366 x 768 screen: every tile whole, none on another, none squeezed below
// what its content needs. A port that does not open says why on its tile.
TEST(StationWindow, SixteenTilesFitTheScreen) {
    support::PackageFolder package;
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor,
                                     support::PatternImage(HeadArea + 2 * BlockSize)));
    QStringList ports;
    for (int i = 0; i < 16; ++i) {
        ports << QString("/nonexistent/ttyUSB%1").arg(i);
    }
    Station station(Options(package, ports));
    StationWindow window(station);
    window.resize(1366, 740);  // a screen of 768 less a title bar
    window.show();
    station.Start();
    ASSERT_EQ(window.Tiles().size(), 16u);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Text(window.Tiles()[15], "Stage")
                .startsWith("cannot open /nonexistent/ttyUSB15: no such device");
        },
        15000))
        << Text(window.Tiles()[15], "Stage").toStdString();
    EXPECT_LE(window.minimumSizeHint().width(), 1366);
    EXPECT_LE(window.minimumSizeHint().height(), 740);
    const QRect area = window.rect();
    for (std::size_t i = 0; i < 16; ++i) {
        const PortTile* tile = window.Tiles()[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(area.contains(tile->geometry()));
        EXPECT_GE(tile->height(), tile->minimumSizeHint().height());
        EXPECT_GE(tile->width(), 300) << "a tile too narrow to read";
        for (std::size_t j = i + 1; j < 16; ++j) {
            EXPECT_FALSE(tile->geometry().intersects(window.Tiles()[j]->geometry()));
        }
    }
    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::none_of(station.Ports().begin(), station.Ports().end(),
                                [](const PortRunner* port) { return port->Active(); });
        },
        10000));
}

// Sixteen ports on the screen the window opens on (Qt's offscreen screen, which CTest also sets to
// the sizes of the screens a bench has, 1024 x 600 to 1920 x 1080): the window fits the screen,
// opening at its usual size where there is room; no tile is cut off at the right or squeezed below
// what it needs or too narrow to read, and none lies on another, while the rows scroll.
TEST(StationWindow, FitsTheScreenItOpensOn) {
    support::PackageFolder package;
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor,
                                     support::PatternImage(HeadArea + 2 * BlockSize)));
    QStringList ports;
    for (int i = 0; i < 16; ++i) {
        ports << QString("/nonexistent/ttyUSB%1").arg(i);
    }
    Station station(Options(package, ports));
    StationWindow window(station);
    window.show();
    station.Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    const QSize screen = window.screen()->availableGeometry().size();
    SCOPED_TRACE(
        QString("a screen of %1 x %2").arg(screen.width()).arg(screen.height()).toStdString());
    EXPECT_LE(window.frameGeometry().width(), screen.width());
    EXPECT_LE(window.frameGeometry().height(), screen.height());
    EXPECT_LE(window.minimumSizeHint().width(), screen.width());
    EXPECT_LE(window.minimumSizeHint().height(), screen.height());
    if (screen.width() >= 1400 && screen.height() >= 800) {
        EXPECT_EQ(window.size(), StationWindow::PreferredSize) << "a screen with room";
    }
    const auto* area = window.findChild<QScrollArea*>("Tiles");
    ASSERT_NE(area, nullptr);
    const int visibleWidth = area->viewport()->width();
    ASSERT_EQ(window.Tiles().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        const PortTile* tile = window.Tiles()[i];
        SCOPED_TRACE(i);
        EXPECT_GE(tile->geometry().left(), 0);
        EXPECT_LE(tile->geometry().right(), visibleWidth) << "cut off at the right";
        EXPECT_GE(tile->height(), tile->minimumSizeHint().height());
        EXPECT_GE(tile->width(), StationWindow::ReadableTileWidth) << "a tile too narrow to read";
        for (std::size_t j = i + 1; j < 16; ++j) {
            EXPECT_FALSE(tile->geometry().intersects(window.Tiles()[j]->geometry()));
        }
    }
    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AllEnded(station); }, 10000));
}

// Without --port, the station takes the adapters as the system lists them: one plugged in while a
// box is upgraded elsewhere gets a tile of its own and its box the whole image; pulled out, its
// tile says it is gone, and replugged, it takes boxes again. The machine's own serial port (no USB
// adapter) is left out, and so is an adapter that carries the kernel's console.
TEST(StationWindow, AnAdapterPluggedInMidSessionGetsATileAndGoesAndComesBack) {
    support::PackageFolder package;
    const std::string image = support::PatternImage(HeadArea + 12 * BlockSize + 5);
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor, image));
    QTemporaryDir home;
    const QString received[2] = {home.filePath("first.bin"), home.filePath("second.bin")};
    support::StbSim first;
    support::StbSim second;
    // Slow answers keep the first box in its transfer while the second adapter comes.
    const QString firstPort =
        Device(first, {"--reply-delay-ms", "150", "--save-image", received[0].toStdString()});
    const QString secondPort = Device(second, {"--save-image", received[1].toStdString()});
    ASSERT_TRUE(firstPort.startsWith("/dev/") && secondPort.startsWith("/dev/"));

    PortRecord machinePort;
    machinePort.name = "/dev/ttyS0";
    // An adapter that carries the kernel's console is no box's cable.
    PortRecord consoleAdapter = Adapter("/nonexistent/ttyUSB9", "CONSOLE");
    consoleAdapter.console = true;
    std::vector<PortRecord> listed{machinePort, consoleAdapter, Adapter(firstPort, "FT1")};
    StationOptions options = Options(package, {});
    options.listPorts = [&listed] { return listed; };
    Station station(options);
    StationWindow window(station);
    window.show();
    station.Start();
    ASSERT_EQ(window.Tiles().size(), 1u)
        << "the machine's own port or the kernel's console has a tile";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return station.Ports()[0]->View().stage == "transfer"; }, 15000));

    listed.push_back(Adapter(secondPort, "FT2"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.Tiles().size() == 2; }, Station::PortPollMs * 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.Total().Total() == 2; }, 30000));
    QTest::qWait(300);  // the window's next redraw
    const PortTile* plugged = window.Tiles()[1];
    EXPECT_EQ(Text(plugged, "PortName"), QString("%1   [FT2]").arg(secondPort));
    EXPECT_TRUE(Text(plugged, "Outcome").startsWith("UPGRADED"));
    EXPECT_TRUE(Text(window.Tiles()[0], "Outcome").startsWith("UPGRADED"));
    first.Process().Terminate();
    second.Process().Terminate();
    ASSERT_TRUE(first.Ended(std::chrono::seconds(10)) && second.Ended(std::chrono::seconds(10)));
    const std::string sent = support::SentPart(image);
    for (const QString& path : received) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_TRUE(file.readAll().toStdString() == sent) << path.toStdString();
    }

    listed.pop_back();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(plugged, "Stage") == "adapter gone"; },
                                Station::PortPollMs * 3))
        << Text(plugged, "Stage").toStdString();
    EXPECT_EQ(window.Tiles().size(), 2u) << "a gone adapter keeps its tile";
    listed.push_back(Adapter(secondPort, "FT2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(plugged, "Stage") != "adapter gone"; },
                                Station::PortPollMs * 3));
    EXPECT_EQ(window.Tiles().size(), 2u) << "a replugged adapter got a second tile";

    station.Interrupt(SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AllEnded(station); }, 10000));
    EXPECT_EQ(station.Total().Total(), 2);
}

// With a database that is down, the head counts the box's record as waiting and its tip says why;
// once the server is back, the station's next try delivers it and the count goes to 0.
TEST(StationWindow, TheHeadCountsTheRecordsThatWaitForTheDatabase) {
    support::PgCluster cluster;
    ASSERT_TRUE(cluster.Ready()) << cluster.Problem();
    cluster.Stop();
    support::PackageFolder package;
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor,
                                     support::PatternImage(HeadArea + 4 * BlockSize)));
    QTemporaryDir home;
    support::StbSim sim;
    const QString port = Device(sim, {});
    ASSERT_TRUE(port.startsWith("/dev/"));
    StationOptions options = Options(package, {port});
    options.recordFile = home.filePath("boxes.jsonl").toStdString();
    options.record = home.filePath("boxes.jsonl");
    options.database = cluster.ConnInfo();
    Station station(options);
    StationWindow window(station);
    window.show();
    station.Start();
    const auto totals = [&window] { return window.findChild<QLabel*>("Totals"); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return station.Total().Total() == 1; }, 30000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return totals()->text().endsWith("records waiting for the database: 1"); }, 20000))
        << totals()->text().toStdString();
    EXPECT_TRUE(totals()->toolTip().startsWith("cannot reach the database"))
        << totals()->toolTip().toStdString();

    ASSERT_TRUE(cluster.Start());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return totals()->text().endsWith("records waiting for the database: 0"); }, 60000))
        << totals()->text().toStdString();
    std::string problem;
    const auto connection = records::Connection::Open(cluster.ConnInfo(), problem);
    ASSERT_TRUE(connection) << problem;
    EXPECT_EQ(connection->Run("SELECT port FROM stb_runs").rows,
              (std::vector<std::vector<std::string>>{{port.toStdString()}}));

    station.Interrupt(SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllEnded(station); }, 20000));
}
