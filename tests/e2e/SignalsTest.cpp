// Signals in the middle of a transfer, with and without the window, and signals at start-up.

#include <gtest/gtest.h>

#include <thread>

#include "E2eRig.h"

using namespace e2e;

namespace {

// Waits until the process has a handler of its own for `signal`, as the system shows it; false
// when none came in time.
bool WaitUntilCaught(qint64 pid, int signal) {
    QElapsedTimer clock;
    clock.start();
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    while (clock.elapsed() < 10000) {
        const QByteArray status = ReadFile(QString::fromStdString(path));
        for (const QByteArray& line : status.split('\n')) {
            if (line.startsWith("SigCgt:") &&
                ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1) != 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

}  // namespace

// Ctrl-C, SIGTERM and SIGHUP in the middle of a transfer, with and without the window: the run
// ends with a line that names the signal and the stage, the status of the signal, the record of
// an interruption, and the port free for the next run at once.
TEST(Headless, SignalsEndARunCleanlyAndFreeThePort) {
    struct Row {
        int signal;
        const char* name;
        bool window;
    };
    const Row rows[] = {
        {SIGINT, "SIGINT", false},  {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
        {SIGTERM, "SIGTERM", true}, {SIGINT, "SIGINT", true},
    };
    QTemporaryDir home;
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 100 * BlockSize));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.window ? " to the window" : " without a window"));
        const QString records =
            home.filePath(QString("runs-%1-%2.jsonl").arg(row.name).arg(row.window));
        // A box that thinks for 30 ms before each answer: the transfer takes seconds.
        support::StbSim sim;
        const QString port =
            StartBox(sim, home.filePath("received.bin"), {"--reply-delay-ms", "30"});
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

        Child downloader;
        QProcessEnvironment environment = HeadlessEnvironment(home.path());
        QStringList args{"--port", port, "--record", records};
        if (row.window) {
            environment.insert("QT_QPA_PLATFORM", "offscreen");
            downloader.setProcessEnvironment(environment);
            downloader.setWorkingDirectory(PathOf(package));
            downloader.start(STB_DOWNLOADER_PROGRAM, args);
        } else {
            StartHeadless(downloader, environment, PathOf(package), args);
        }
        QByteArray line;
        do {
            line = ReadLine(downloader, 15000);
        } while (!line.isEmpty() && line != "3. Start DownLoad");
        ASSERT_EQ(line, "3. Start DownLoad");
        QElapsedTimer clock;
        clock.start();
        downloader.waitForFinished(600);
        ASSERT_EQ(::kill(static_cast<pid_t>(downloader.processId()), row.signal), 0);
        ASSERT_TRUE(downloader.waitForFinished(5000)) << "the signal did not end the run";
        EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit) << "killed instead of ended";
        EXPECT_EQ(downloader.exitCode(), 128 + row.signal);
        const std::vector<std::string> transcript = TranscriptOf(downloader);
        ASSERT_FALSE(transcript.empty());
        const std::string last = transcript.back();
        EXPECT_EQ(
            last.rfind(std::string("Interrupted by ") + row.name + " during the transfer (", 0), 0u)
            << last;
        EXPECT_NE(last.find("the box is not upgraded"), std::string::npos) << last;

        const std::vector<QJsonObject> lines = RecordLines(records);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["outcome"].toString(), "interrupted");
        EXPECT_EQ(lines[0]["signal"].toString(), row.name);
        EXPECT_EQ(lines[0]["stage"].toString(), "transfer");
        EXPECT_GT(lines[0]["blocksSent"].toInt(), 0);
        EXPECT_LT(lines[0]["blocksSent"].toInt(), 100);

        // The lock went with the run: the next run opens the port and greets, until it too is
        // told to end, before any box answered.
        Child next;
        StartHeadless(next, HeadlessEnvironment(home.path()), PathOf(package), {"--port", port});
        EXPECT_FALSE(next.waitForFinished(1500)) << "the next run could not open the port: "
                                                 << next.readAllStandardError().toStdString();
        next.terminate();
        ASSERT_TRUE(next.waitForFinished(5000));
        EXPECT_EQ(next.exitCode(), 128 + SIGTERM);
        const std::vector<std::string> nextLines = TranscriptOf(next);
        ASSERT_FALSE(nextLines.empty());
        EXPECT_EQ(nextLines.back().rfind("Interrupted by SIGTERM before a box answered", 0), 0u)
            << nextLines.back();
    }
}

// A signal at start-up, from the moment the program can catch it to when it greets: the run ends
// before a box answered, with the status of the signal, and says nothing else; no port problem is
// made up (the port is there and free).
TEST(Headless, SignalsAtStartUpEndTheRunBeforeABoxAnswered) {
    struct Row {
        int delayMs;
        int signal;
        const char* name;
        bool window;
    };
    const Row rows[] = {
        {0, SIGTERM, "SIGTERM", false},   {1, SIGINT, "SIGINT", false},
        {3, SIGHUP, "SIGHUP", false},     {10, SIGTERM, "SIGTERM", false},
        {30, SIGINT, "SIGINT", false},    {100, SIGHUP, "SIGHUP", false},
        {300, SIGTERM, "SIGTERM", false}, {0, SIGINT, "SIGINT", true},
        {10, SIGTERM, "SIGTERM", true},   {100, SIGHUP, "SIGHUP", true},
    };
    QTemporaryDir home;
    support::PackageFolder package;
    WritePackage(package);
    PseudoTerminal port;
    ASSERT_FALSE(PathOf(port).isEmpty());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.delayMs) + " ms after " +
                     "the program can catch it" + (row.window ? ", with the window" : ""));
        const QString records = home.filePath(
            QString("runs-%1-%2-%3.jsonl").arg(row.name).arg(row.delayMs).arg(row.window));
        Child downloader;
        QProcessEnvironment environment = HeadlessEnvironment(home.path());
        const QStringList args{"--port", PathOf(port), "--record", records};
        if (row.window) {
            environment.insert("QT_QPA_PLATFORM", "offscreen");
            downloader.setProcessEnvironment(environment);
            downloader.setWorkingDirectory(PathOf(package));
            downloader.start(STB_DOWNLOADER_PROGRAM, args);
        } else {
            StartHeadless(downloader, environment, PathOf(package), args);
        }
        ASSERT_TRUE(downloader.waitForStarted(5000));
        ASSERT_TRUE(WaitUntilCaught(downloader.processId(), row.signal));
        std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
        ASSERT_EQ(::kill(static_cast<pid_t>(downloader.processId()), row.signal), 0);
        ASSERT_TRUE(downloader.waitForFinished(5000)) << "the signal did not end the run";
        EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit) << "killed instead of ended";
        EXPECT_EQ(downloader.exitCode(), 128 + row.signal);
        EXPECT_EQ(TranscriptOf(downloader),
                  std::vector<std::string>{std::string("Interrupted by ") + row.name +
                                           " before a box answered: no box was sent an image"});
        const QByteArray problems = downloader.readAllStandardError();
        EXPECT_FALSE(problems.contains("cannot open")) << problems.toStdString();

        const std::vector<QJsonObject> lines = RecordLines(records);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["outcome"].toString(), "interrupted");
        EXPECT_EQ(lines[0]["signal"].toString(), row.name);
    }
}
