// The package folder named on the command line (stb-downloader FOLDER) against the same folder as
// the current one, and the folder dialog of the menu entries (--choose-folder).

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QThread>

#include "E2eRig.h"
#include "window/FolderDialog.h"

using namespace e2e;

namespace {

struct HeadlessRun {
    int status = -1;
    std::vector<std::string> transcript;
    QJsonObject record;
    QByteArray received;
};

std::string FolderIn(const QJsonObject& record) {
    return record["package"].toObject()["folder"].toString().toStdString();
}

// One run without a window in `folder` with `args` against a fresh simulated box, its record
// appended to a file of its own.
HeadlessRun RunAgainstBox(const QString& home, const QString& folder, const QStringList& args) {
    static int runs = 0;
    const QString tag = QString::number(++runs);
    const QString received = home + "/received" + tag + ".bin";
    const QString records = home + "/runs" + tag + ".jsonl";
    support::StbSim sim;
    const QString port = StartBox(sim, received);
    HeadlessRun run;
    if (!port.startsWith("/dev/")) {
        ADD_FAILURE() << sim.Problems();
        return run;
    }
    Child downloader;
    StartHeadless(downloader, HeadlessEnvironment(home), folder,
                  QStringList{"--port", port, "--record", records} + args);
    EXPECT_TRUE(downloader.waitForFinished(60000)) << "the run did not end";
    run.status = downloader.exitCode();
    run.transcript = TranscriptOf(downloader);
    const std::vector<QJsonObject> lines = RecordLines(records);
    EXPECT_EQ(lines.size(), 1U);
    if (!lines.empty()) {
        run.record = lines.front();
    }
    sim.Ended(std::chrono::seconds(5));
    run.received = ReadFile(received);
    return run;
}

}  // namespace

// The folder given as an argument, relative or absolute, through a link, with a separator at its
// end or with characters beyond ASCII in its name, gives the run a run started in that folder
// has: the same transcript, the same exit status, the same image to the box, and the same folder
// in the run record.
TEST(Headless, AFolderArgumentRunsAsTheCurrentFolderDoes) {
    QTemporaryDir home;
    QTemporaryDir place;
    ASSERT_TRUE(home.isValid() && place.isValid());
    const QByteArray image = PatternedImage(HeadArea + 3 * BlockSize + 11, 4);
    const auto writePackage = [&image](const QString& folder) {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile descriptor(folder + "/install.inc");
        ASSERT_TRUE(descriptor.open(QIODevice::WriteOnly));
        descriptor.write(Descriptor(6));
        descriptor.close();
        QFile rom(folder + "/rom.bin");
        ASSERT_TRUE(rom.open(QIODevice::WriteOnly));
        rom.write(image);
    };
    const QString plain = place.filePath("nlx-1000-1.06");
    const QString foreign = place.filePath("Paket für Größe 1.06 ü");
    writePackage(plain);
    writePackage(foreign);
    ASSERT_TRUE(QFile::link(plain, place.filePath("current")));

    const HeadlessRun reference = RunAgainstBox(home.path(), plain, {});
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference.transcript, UpgradeTranscript(6));
    EXPECT_TRUE(reference.received == SentPart(image));
    EXPECT_EQ(FolderIn(reference.record), plain.toStdString());

    struct Row {
        const char* name;
        QString startedIn;
        QString argument;
        QString folder;
    };
    const Row rows[] = {
        {"relative", place.path(), "nlx-1000-1.06", plain},
        {"relative, from below", plain + "/", "../nlx-1000-1.06/", plain},
        {"absolute, from elsewhere", home.path(), plain, plain},
        {"through a link, which resolves as a change into it would", home.path(),
         place.filePath("current"), plain},
        {"beyond ASCII, relative", place.path(), "Paket für Größe 1.06 ü", foreign},
        {"beyond ASCII, absolute", home.path(), foreign, foreign},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HeadlessRun run = RunAgainstBox(home.path(), row.startedIn, {row.argument});
        EXPECT_EQ(run.status, reference.status);
        EXPECT_EQ(run.transcript, reference.transcript);
        EXPECT_TRUE(run.received == reference.received) << "the box got another image";
        EXPECT_EQ(FolderIn(run.record), row.folder.toStdString());
        EXPECT_EQ(run.record["package"].toObject()["imageSize"],
                  reference.record["package"].toObject()["imageSize"]);
    }

    // The folder in the record is the one a run started there names.
    const HeadlessRun inForeign = RunAgainstBox(home.path(), foreign, {});
    EXPECT_EQ(FolderIn(inForeign.record), foreign.toStdString());
}

// A folder without a package is a package that is not there, as for a run started in it: the
// error box, status 1, and nothing sent.
TEST(Headless, AFolderWithoutAPackageEndsAsTheCurrentFolderWould) {
    QTemporaryDir home;
    QTemporaryDir empty;
    PseudoTerminal port;
    ASSERT_FALSE(PathOf(port).isEmpty());
    for (const bool asArgument : {false, true}) {
        SCOPED_TRACE(asArgument ? "given as an argument" : "the current folder");
        Child downloader;
        StartHeadless(downloader, HeadlessEnvironment(home.path()),
                      asArgument ? home.path() : empty.path(),
                      asArgument ? QStringList{"--port", PathOf(port), empty.path()}
                                 : QStringList{"--port", PathOf(port)});
        ASSERT_TRUE(downloader.waitForFinished(10000));
        EXPECT_EQ(downloader.exitCode(), 1);
        EXPECT_EQ(TranscriptOf(downloader), std::vector<std::string>{"error: File not found."});
    }
    ::fcntl(port.Master(), F_SETFL, ::fcntl(port.Master(), F_GETFL) | O_NONBLOCK);
    char byte = 0;
    EXPECT_LE(::read(port.Master(), &byte, 1), 0) << "bytes reached the port";
}

namespace {

const QString DialogCaption = QString("^%1$").arg(QRegularExpression::escape(FolderDialogCaption));

// Waits for the folder dialog of the program with this process id, and gives it the focus;
// false when none came.
bool FocusFolderDialog(const QProcessEnvironment& environment, qint64 pid) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        if (Xdotool(environment, {"search", "--onlyvisible", "--pid", QString::number(pid),
                                  "--name", DialogCaption, "windowfocus", "--sync"}) == 0) {
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

}  // namespace

// Started from the menu where there is no package, the program asks for the folder; cancelling
// the dialog ends it with status 1 before any port is opened.
TEST_F(DownloaderOnDisplay, CancellingTheFolderDialogEndsTheRunWithNothingOpened) {
    QTemporaryDir empty;
    PseudoTerminal port;
    ASSERT_FALSE(PathOf(port).isEmpty());
    Child downloader;
    downloader.setProcessEnvironment(environment);
    downloader.setWorkingDirectory(empty.path());
    downloader.start(STB_DOWNLOADER_PROGRAM, {"--choose-folder", "--port", PathOf(port)});
    ASSERT_TRUE(FocusFolderDialog(environment, downloader.processId())) << "no folder dialog";
    EXPECT_FALSE(WindowShown(environment, MainCaption)) << "the window opened before a folder";
    Xdotool(environment, {"key", "Escape"});
    ASSERT_TRUE(downloader.waitForFinished(10000)) << "the program did not end";
    EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.exitCode(), 1);
    EXPECT_TRUE(downloader.readAllStandardOutput().isEmpty());
    EXPECT_EQ(ReadErrorLine(downloader, 1000), "stb-downloader: no package folder was chosen\n");
    ::fcntl(port.Master(), F_SETFL, ::fcntl(port.Master(), F_GETFL) | O_NONBLOCK);
    char byte = 0;
    EXPECT_LE(::read(port.Master(), &byte, 1), 0) << "bytes reached the port";
}

// The folder chosen in the dialog is the package folder of the run; started in a package folder,
// or given one, the program asks nothing and runs as it always did.
TEST_F(DownloaderOnDisplay, TheChosenFolderIsUpgradedFromAndAPackageAtHandAsksNothing) {
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    const QByteArray image = PatternedImage(HeadArea + 5 * BlockSize + 9, 5);
    WriteFile(package, "rom.bin", image);
    QTemporaryDir empty;
    struct Row {
        const char* name;
        QString startedIn;
        QStringList args;
        bool asks;
    };
    const Row rows[] = {
        {"no package at hand: the dialog", empty.path(), {}, true},
        {"started in the package folder", PathOf(package), {}, false},
        {"given the package folder", empty.path(), {PathOf(package)}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString received = home.filePath(QString("received-%1.bin").arg(row.asks));
        QFile::remove(received);
        support::StbSim sim;
        const QString port = StartBox(sim, received);
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
        Copy downloader;
        downloader.process.setProcessEnvironment(environment);
        downloader.process.setWorkingDirectory(row.startedIn);
        downloader.process.start(STB_DOWNLOADER_PROGRAM,
                                 QStringList{"--choose-folder", "--port", port} + row.args);
        if (row.asks) {
            ASSERT_TRUE(FocusFolderDialog(environment, downloader.process.processId()));
            // The dialog's folder line has the focus: the technician types the folder.
            Xdotool(environment, {"type", "--delay", "20", PathOf(package)});
            Xdotool(environment, {"key", "Return"});
        }
        FollowToTheEnd(environment, {&downloader});
        EXPECT_EQ(downloader.process.exitCode(), 0);
        EXPECT_EQ(downloader.transcript, UpgradeTranscript(6))
            << downloader.process.readAllStandardError().toStdString();
        ASSERT_TRUE(sim.Ended(std::chrono::seconds(10)));
        EXPECT_TRUE(ReadFile(received) == SentPart(image));
    }
}
