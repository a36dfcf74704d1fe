// A station on a package library: every box gets the package made for it, and a library that
// cannot be used, or whose image changed after the start, sends nothing.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <csignal>
#include <fstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "StationRig.h"
#include "tests/support/ChildProcess.h"

using namespace e2e;

// A bench of mixed models on one station: each box of a model the library holds a package for
// is upgraded with that package's image byte for byte; a box of a model it does not is refused
// before a frame goes to it, its record holding what it said and no package. The station lists
// the library, each box's record names its package, and the summary counts per package.
TEST(Station, AMixedBenchGivesEachBoxThePackageMadeForIt) {
    LibraryBench bench(12);
    struct Port {
        QStringList options;
        support::StbSim sim;
        QString device;
    };
    Port ports[3];
    ports[1].options = {"--model", "NLX-2000"};
    ports[2].options = {"--model", "NLX-3000"};
    QStringList args{"--boxes", "3", "--record", bench.records};
    for (int i = 0; i < 3; ++i) {
        ports[i].device = StayingBox(ports[i].sim, bench.Received(i), ports[i].options);
        ASSERT_TRUE(ports[i].device.startsWith("/dev/")) << ports[i].sim.Problems();
        args << "--port" << ports[i].device;
    }
    StationRun station;
    station.Start(bench.environment, PathOf(bench.library), args);
    EXPECT_TRUE(station.AwaitBoxes(3, 60000));
    EXPECT_EQ(station.Finish(20000), 1) << "a refused box makes the status 1";
    const std::string errors = station.process.readAllStandardError().toStdString();
    ASSERT_EQ(station.boxes.size(), 3u) << errors;

    ASSERT_EQ(station.library.size(), 4u) << errors;
    EXPECT_EQ(station.library[0],
              "Package library " + PathOf(bench.library).toStdString() + ": 2 packages");
    EXPECT_EQ(station.library[1],
              "  nlx1000: OUI 001A2B, model \"NLX-1000\", hardware 01.02, "
              "software 01.06, 13 blocks");
    EXPECT_EQ(station.library[3], "  notes: passed over, no install.inc");

    EXPECT_EQ(station.OutcomeOn(ports[0].device), "upgraded");
    EXPECT_EQ(station.OutcomeOn(ports[1].device), "upgraded");
    EXPECT_EQ(station.OutcomeOn(ports[2].device),
              "refused: No package is made for this STB: OUI 001A2B, model \"NLX-3000\", "
              "hardware 01.02");
    for (int i = 0; i < 3; ++i) {
        EndBox(ports[i].sim);
    }
    EXPECT_TRUE(ReadFile(bench.Received(0)) == SentPart(bench.images[0]));
    EXPECT_TRUE(ReadFile(bench.Received(1)) == SentPart(bench.images[1]));
    EXPECT_TRUE(ReadFile(bench.Received(2)).isEmpty()) << "a frame went to the refused box";
    EXPECT_EQ(ports[2].sim.Problems().find("block count"), std::string::npos)
        << ports[2].sim.Problems();

    const std::vector<QJsonObject> lines = RecordLines(bench.records);
    const auto records = BoxRecords(lines);
    const QString folders[2] = {"nlx1000", "nlx2000"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        ASSERT_EQ(records.count(ports[i].device), 1u);
        const QJsonObject record = records.at(ports[i].device).front();
        EXPECT_TRUE(record["library"].isString());
        if (i < 2) {
            const QJsonObject package = record["package"].toObject();
            EXPECT_TRUE(package["folder"].toString().endsWith(folders[i]))
                << package["folder"].toString().toStdString();
            EXPECT_EQ(package["model"].toString(), i == 0 ? "NLX-1000" : "NLX-2000");
            EXPECT_EQ(package["blocks"].toInt(), 13) << "12 blocks and 77 bytes";
            // The digest of the box's own package, not of the other one the run also checked.
            EXPECT_EQ(
                package["sha256"].toString().toLatin1(),
                QCryptographicHash::hash(bench.images[i], QCryptographicHash::Sha256).toHex());
        } else {
            EXPECT_TRUE(record["package"].isNull()) << "the box was given no package";
            EXPECT_EQ(record["box"].toObject()["model"].toString(), "NLX-3000");
            EXPECT_EQ(record["box"].toObject()["hardware"].toString(), "01.02");
            EXPECT_EQ(record["blocksSent"].toInt(), 0);
        }
    }

    ASSERT_EQ(station.summary.size(), 7u) << "all, three ports, then the packages";
    EXPECT_EQ(station.summary[4],
              "  -: 0 upgraded, 0 already current, 1 refused, 0 failed, "
              "0 interrupted");
    EXPECT_EQ(station.summary[5],
              "  nlx1000: 1 upgraded, 0 already current, 0 refused, 0 "
              "failed, 0 interrupted");
    const QJsonObject packages = SummaryRecord(lines)["packages"].toObject();
    EXPECT_EQ(packages["nlx2000"].toObject()["upgraded"].toInt(), 1);
    EXPECT_EQ(packages["-"].toObject()["refused"].toInt(), 1);
}

// A library with a broken package, or with two packages made for the same box, is refused as the
// station starts: no box is greeted, the status is 1, and standard error names the folders and
// the reason.
TEST(Station, ALibraryThatCannotBeUsedGreetsNoBox) {
    struct Case {
        const char* name;
        QByteArray descriptor;  // of the second package
        QString named;          // on standard error, after the library's folder
    };
    const Case cases[] = {
        {"a broken package", "001A2B\r\nNLX-2000\r\n01.02\r\nAB.06\r\n",
         "/nlx2000: 'AB' is not a valid integer value"},
        {"two packages for one box", "001A2B\r\nNLX-1000\r\n01.02\r\n01.07\r\n",
         "/nlx2000 are both made for OUI 001A2B, model \"NLX-1000\", hardware 01.02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryBench bench(4);
        LibraryBench::WriteTo(bench.Folder(1) + "/install.inc", c.descriptor);
        support::StbSim sim;
        const QString device = StayingBox(sim, bench.Received(0));
        ASSERT_TRUE(device.startsWith("/dev/")) << sim.Problems();
        StationRun station;
        station.Start(bench.environment, PathOf(bench.library), {"--port", device});
        EXPECT_EQ(station.Finish(20000), 1);
        EXPECT_TRUE(station.boxes.empty());
        const QString errors = QString::fromLocal8Bit(station.process.readAllStandardError());
        EXPECT_TRUE(errors.startsWith("stb-downloader: the package library cannot be used: "))
            << errors.toStdString();
        EXPECT_TRUE(errors.contains(PathOf(bench.library) + c.named)) << errors.toStdString();
        if (c.named.contains("both")) {
            EXPECT_TRUE(errors.contains(bench.Folder(0) + " and " + bench.Folder(1)))
                << errors.toStdString();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EndBox(sim);
        EXPECT_EQ(sim.Problems().find("answered"), std::string::npos) << sim.Problems();
    }
}

// A package's image rewritten after the station read the library is never sent: the next run
// finds that it no longer matches, and the station ends saying so, with nothing sent.
TEST(Station, AnImageChangedAfterTheStationReadTheLibraryIsNotSent) {
    LibraryBench bench(6);
    support::StbSim sim;
    const QString device = StayingBox(sim, bench.Received(0), {"--model", "NLX-2000"});
    ASSERT_TRUE(device.startsWith("/dev/")) << sim.Problems();
    // The port is reached through a link that points nowhere until the image has changed.
    const QString port = bench.home.filePath("port");
    Repoint(port, bench.home.filePath("nothing"));
    StationRun station;
    station.Start(bench.environment, PathOf(bench.library), {"--port", port});
    const QByteArray listed = ReadLine(station.process, 20000);
    ASSERT_TRUE(listed.startsWith("Package library ")) << listed.toStdString();
    LibraryBench::WriteTo(bench.Folder(1) + "/rom.bin", PatternedImage(bench.images[1].size(), 99));
    Repoint(port, device);

    EXPECT_EQ(station.Finish(30000), 1);
    EXPECT_TRUE(station.boxes.empty());
    const QString errors = QString::fromLocal8Bit(station.process.readAllStandardError());
    EXPECT_TRUE(
        errors.contains("the package cannot be used: Package nlx2000: rom.bin changed "
                        "since the station read it"))
        << errors.toStdString();
    EndBox(sim);
    EXPECT_TRUE(ReadFile(bench.Received(0)).isEmpty()) << "a frame went to the box";
}
