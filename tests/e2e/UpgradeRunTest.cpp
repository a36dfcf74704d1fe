// A whole upgrade of the real stb-sim program by the real stb-downloader over the pseudo-terminal
// that stb-sim opens, from a package folder on disk, with the window on a virtual display; and a
// box that is refused.

#include <gtest/gtest.h>

#include "E2eRig.h"

using namespace e2e;

TEST_F(DownloaderOnDisplay, UpgradesTheSimulatedBoxFromAPackageFolder) {
    support::PackageFolder package;
    // An image whose last block is not full.
    WriteFile(package, "install.inc", Descriptor(6));
    const QByteArray image = PatternedImage(300 * BlockSize + 300);
    WriteFile(package, "rom.bin", image);

    const QString received = home.filePath("received.bin");
    support::StbSim sim;
    const QString port = StartBox(sim, received);
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

    Copy downloader;
    downloader.Start(environment, PathOf(package), port);
    ASSERT_TRUE(downloader.process.waitForStarted(10000));
    FollowToTheEnd(environment, {&downloader});
    EXPECT_EQ(downloader.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.process.exitCode(), 0)
        << downloader.process.readAllStandardError().toStdString();
    EXPECT_EQ(downloader.transcript, UpgradeTranscript(6))
        << downloader.process.readAllStandardError().toStdString();

    ASSERT_TRUE(sim.Ended(std::chrono::seconds(10)));
    EXPECT_EQ(sim.ExitCode(), 0) << sim.Problems();
    const QByteArray got = ReadFile(received);
    EXPECT_EQ(got.size(), SentPart(image).size());
    EXPECT_TRUE(got == SentPart(image))
        << "the box's image differs from rom.bin after its head area";
}

// A box that already runs the package's software is refused: the program says so, closes, and
// its exit status tells a script that no box was upgraded.
TEST_F(DownloaderOnDisplay, ARefusedBoxEndsWithTheStatusOfNoUpgrade) {
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(5));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 4 * BlockSize));
    support::StbSim sim;
    const QString port = StartBox(sim, home.filePath("received.bin"));
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

    Copy downloader;
    downloader.Start(environment, PathOf(package), port);
    FollowToTheEnd(environment, {&downloader});
    ASSERT_FALSE(downloader.transcript.empty());
    EXPECT_EQ(downloader.transcript.back(), "notice: This STB software version is final !!");
    EXPECT_EQ(downloader.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.process.exitCode(), 1);
}
