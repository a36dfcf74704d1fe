// A run without a window and its standard streams: a standard output closed by its reader, and the
// progress line on a terminal.

#include <gtest/gtest.h>

#include "E2eRig.h"

using namespace e2e;

// `stb-downloader | head -1`: the reader goes after the first line; the upgrade goes on to its
// end, and the exit status and the record still tell the outcome.
TEST(Headless, ClosedStandardOutputDoesNotEndTheUpgrade) {
    QTemporaryDir home;
    support::PackageFolder package;
    const QByteArray image = PatternedImage(HeadArea + 60 * BlockSize + 5, 4);
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", image);
    support::StbSim sim;
    const QString received = home.filePath("received.bin");
    const QString port = StartBox(sim, received, {"--reply-delay-ms", "5"});
    ASSERT_TRUE(port.startsWith("/dev/"));

    QProcess shell;
    shell.setProcessEnvironment(HeadlessEnvironment(home.path()));
    shell.setWorkingDirectory(PathOf(package));
    const QString records = home.filePath("runs.jsonl");
    shell.start("bash", {"-c",
                         "\"$0\" --no-window --port \"$1\" --record \"$2\" | head -1; "
                         "echo \"status ${PIPESTATUS[0]}\"",
                         STB_DOWNLOADER_PROGRAM, port, records});
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.readAllStandardOutput(), "1. Check Machine\nstatus 0\n")
        << shell.readAllStandardError().toStdString();
    ASSERT_TRUE(sim.Ended(std::chrono::seconds(10)));
    EXPECT_TRUE(ReadFile(received) == SentPart(image));
    const std::vector<QJsonObject> lines = RecordLines(records);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"].toString(), "upgraded");
}

// For a person at a terminal, a progress line on standard error, redrawn in place.
TEST(Headless, ProgressLineOnlyWhenStandardErrorIsATerminal) {
    QTemporaryDir home;
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 40 * BlockSize));
    support::StbSim sim;
    const QString port = StartBox(sim, home.filePath("received.bin"), {"--reply-delay-ms", "20"});
    ASSERT_TRUE(port.startsWith("/dev/"));
    PseudoTerminal terminal;
    ASSERT_FALSE(PathOf(terminal).isEmpty());

    Child downloader;
    downloader.setStandardErrorFile(PathOf(terminal));
    StartHeadless(downloader, HeadlessEnvironment(home.path()), PathOf(package), {"--port", port});
    // Read until the program has ended and the terminal holds nothing more: what it drew last
    // may still wait in the terminal when it ends.
    std::string shown;
    for (;;) {
        pollfd state{terminal.Master(), POLLIN, 0};
        if (::poll(&state, 1, 200) > 0) {
            char bytes[4096];
            const ssize_t got = ::read(terminal.Master(), bytes, sizeof bytes);
            if (got <= 0) {
                break;
            }
            shown.append(bytes, static_cast<std::size_t>(got));
        } else if (downloader.state() == QProcess::NotRunning) {
            break;
        }
        downloader.waitForFinished(10);
    }
    ASSERT_TRUE(downloader.state() == QProcess::NotRunning || downloader.waitForFinished(30000));
    EXPECT_EQ(downloader.exitCode(), 0);
    EXPECT_NE(shown.find("\rtransfer"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/40960 bytes"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rflash"), std::string::npos) << shown;
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
    // The transcript stays free of it.
    for (const std::string& line : TranscriptOf(downloader)) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}
