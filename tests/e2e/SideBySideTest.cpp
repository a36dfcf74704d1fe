// Several copies of the program at once, each with its own box: two with windows on one display,
// a second copy on a port the first holds, and four without a window sharing one record file.

#include <gtest/gtest.h>

#include "E2eRig.h"

using namespace e2e;

// Two copies, each in its own package folder with its own port, upgrade two boxes at the same
// time on one display: each box gets its own folder's image, and neither copy writes a settings
// file or anything into its package folder.
TEST_F(DownloaderOnDisplay, TwoCopiesUpgradeTwoBoxesSideBySide) {
    struct Side {
        int minor;
        QByteArray image;
        support::PackageFolder package;
        support::StbSim sim;
        QString port;
        Copy downloader;
    };
    Side sides[2];
    sides[0].minor = 6;
    sides[0].image = PatternedImage(HeadArea + 40 * BlockSize + 100, 1);
    sides[1].minor = 7;
    sides[1].image = PatternedImage(HeadArea + 25 * BlockSize + 7, 2);
    for (int i = 0; i < 2; ++i) {
        Side& side = sides[i];
        WriteFile(side.package, "install.inc", Descriptor(side.minor));
        WriteFile(side.package, "rom.bin", side.image);
        side.port = StartBox(side.sim, home.filePath(QString("received%1.bin").arg(i)));
        ASSERT_TRUE(side.port.startsWith("/dev/")) << side.sim.Problems();
    }
    for (Side& side : sides) {
        side.downloader.Start(environment, PathOf(side.package), side.port);
    }
    FollowToTheEnd(environment, {&sides[0].downloader, &sides[1].downloader});

    for (int i = 0; i < 2; ++i) {
        Side& side = sides[i];
        SCOPED_TRACE(i == 0 ? "first box" : "second box");
        Child& downloader = side.downloader.process;
        EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(downloader.exitCode(), 0);
        EXPECT_EQ(side.downloader.transcript, UpgradeTranscript(side.minor))
            << downloader.readAllStandardError().toStdString();

        ASSERT_TRUE(side.sim.Ended(std::chrono::seconds(10)));
        EXPECT_EQ(side.sim.ExitCode(), 0) << side.sim.Problems();
        EXPECT_TRUE(ReadFile(home.filePath(QString("received%1.bin").arg(i))) ==
                    SentPart(side.image))
            << "the box did not get its own folder's image";
        EXPECT_EQ(QDir(PathOf(side.package)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList({"install.inc", "rom.bin"}));
    }
    for (const char* settings : {"config", "xdg"}) {
        EXPECT_FALSE(QFileInfo::exists(home.filePath(settings)))
            << "a copy wrote its settings into " << settings;
    }
}

// A second copy started on the port that a running copy has open gets the start-up notice, and
// the first copy's upgrade goes on undisturbed.
TEST_F(DownloaderOnDisplay, ASecondCopyOnTheSamePortLeavesTheFirstAlone) {
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    const QByteArray image = PatternedImage(HeadArea + 60 * BlockSize, 3);
    WriteFile(package, "rom.bin", image);

    // Flash steps slow enough that the second copy comes while the first is still at work.
    const QString received = home.filePath("received.bin");
    support::StbSim sim;
    const QString port = StartBox(sim, received, {"--flash-step-ms", "40"});
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

    Copy first;
    first.Start(environment, PathOf(package), port);
    QElapsedTimer clock;
    clock.start();
    while (first.transcript.empty() && clock.elapsed() < 20000 &&
           first.process.state() != QProcess::NotRunning) {
        first.Read(200);
    }
    ASSERT_EQ(first.transcript, std::vector<std::string>{"1. Check Machine"})
        << "the first copy did not reach the box";

    Copy second;
    second.Start(environment, PathOf(package), port);
    second.Read(10000);
    EXPECT_EQ(second.transcript, std::vector<std::string>{
                                     "notice: Error: could not connect.  Check COM port settings"});
    AnswerBox(environment, second.process.processId());

    FollowToTheEnd(environment, {&first});
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(first.transcript, UpgradeTranscript(6))
        << first.process.readAllStandardError().toStdString();
    ASSERT_TRUE(sim.Ended(std::chrono::seconds(10)));
    EXPECT_EQ(sim.ExitCode(), 0) << sim.Problems();
    EXPECT_TRUE(ReadFile(received) == SentPart(image)) << "the box's image was disturbed";

    // The second copy goes on idle, with nothing more to say.
    EXPECT_EQ(second.process.state(), QProcess::Running) << "the second copy ended";
    second.Read(200);
    EXPECT_EQ(second.transcript.size(), 1U);
}

// Four copies without a window, side by side, each with its own box and folder, all appending to
// one record file: every box gets its own image, and every run leaves one whole record line.
TEST(Headless, FourCopiesUpgradeFourBoxesAtOnceAndShareOneRecordFile) {
    QTemporaryDir home;
    const QProcessEnvironment environment = HeadlessEnvironment(home.path());
    const QString records = home.filePath("runs.jsonl");
    struct Side {
        int minor = 0;
        QByteArray image;
        support::PackageFolder package;
        support::StbSim sim;
        QString port;
        Child downloader;
    };
    Side sides[4];
    for (int i = 0; i < 4; ++i) {
        Side& side = sides[i];
        side.minor = 6 + i;
        side.image = PatternedImage(HeadArea + (30 + 7 * i) * BlockSize + 13 * i, i + 1);
        WriteFile(side.package, "install.inc", Descriptor(side.minor));
        WriteFile(side.package, "rom.bin", side.image);
        side.port = StartBox(side.sim, home.filePath(QString("received%1.bin").arg(i)));
        ASSERT_TRUE(side.port.startsWith("/dev/")) << side.sim.Problems();
    }
    for (Side& side : sides) {
        StartHeadless(side.downloader, environment, PathOf(side.package),
                      {"--port", side.port, "--record", records});
    }
    for (Side& side : sides) {
        ASSERT_TRUE(side.downloader.waitForFinished(60000)) << "a copy did not end";
    }

    const std::vector<QJsonObject> lines = RecordLines(records);
    EXPECT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        Side& side = sides[i];
        SCOPED_TRACE("box " + std::to_string(i));
        const QByteArray problems = side.downloader.readAllStandardError();
        EXPECT_EQ(side.downloader.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(side.downloader.exitCode(), 0) << problems.toStdString();
        EXPECT_EQ(TranscriptOf(side.downloader), UpgradeTranscript(side.minor));
        EXPECT_FALSE(problems.contains('\r')) << "a progress line on standard error that is no "
                                                 "terminal";
        ASSERT_TRUE(side.sim.Ended(std::chrono::seconds(10)));
        EXPECT_TRUE(ReadFile(home.filePath(QString("received%1.bin").arg(i))) ==
                    SentPart(side.image))
            << "the box did not get its own folder's image";

        const int blocks = (side.image.size() - HeadArea + BlockSize - 1) / BlockSize;
        int found = 0;
        for (const QJsonObject& record : lines) {
            if (record["port"].toString() != side.port) {
                continue;
            }
            ++found;
            const QJsonObject package = record["package"].toObject();
            EXPECT_EQ(record["outcome"].toString(), "upgraded");
            EXPECT_EQ(QFileInfo(package["folder"].toString()).canonicalFilePath(),
                      QFileInfo(PathOf(side.package)).canonicalFilePath());
            EXPECT_EQ(package["software"].toString(),
                      QString("01.%1").arg(side.minor, 2, 10, QLatin1Char('0')));
            EXPECT_EQ(package["blocks"].toInt(), blocks);
            EXPECT_EQ(record["blocksSent"].toInt(), blocks);
            EXPECT_EQ(record["box"].toObject()["software"].toString(), "01.05");
            EXPECT_TRUE(record["transferSeconds"].isDouble());
            EXPECT_TRUE(record["flashSeconds"].isDouble());
            EXPECT_LE(record["start"].toString(), record["end"].toString());
        }
        EXPECT_EQ(found, 1) << "one record line per run";
    }
}
