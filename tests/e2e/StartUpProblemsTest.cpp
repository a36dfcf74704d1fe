// What the program does when a run cannot begin: the start-up notice before the window, a port in
// use or without permission told apart on standard error, and a run without a window that ends.

#include <gtest/gtest.h>

#include "E2eRig.h"

using namespace e2e;

TEST_F(DownloaderOnDisplay, StartUpNoticeComesAloneThenTheWindowOpens) {
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 4 * BlockSize));

    Child downloader;
    downloader.setProcessEnvironment(environment);
    downloader.setWorkingDirectory(PathOf(package));
    downloader.start(STB_DOWNLOADER_PROGRAM, {"--port", home.filePath("no-such-port")});
    EXPECT_EQ(ReadLine(downloader, 10000),
              "notice: Error: could not connect.  Check COM port settings");
    EXPECT_EQ(ReadErrorLine(downloader, 5000),
              "stb-downloader: cannot open " + home.filePath("no-such-port").toStdString() +
                  ": no such device (check the port name, and that the adapter is plugged in)\n");
    EXPECT_EQ(Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", NoticeCaption}),
              0);
    EXPECT_FALSE(WindowShown(environment, MainCaption)) << "the notice comes before the window";

    AnswerBox(environment, downloader.processId());
    EXPECT_EQ(Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", MainCaption}),
              0);
    // The program goes on with its window open, greeting a box that cannot answer.
    EXPECT_FALSE(downloader.waitForFinished(1500)) << "the program ended after its notice";
    EXPECT_TRUE(WindowShown(environment, MainCaption));
    EXPECT_FALSE(WindowShown(environment, NoticeCaption));
}

// A port that another copy of the program holds, and a port this user may not open: the same
// notice, then the window; standard error tells the two apart.
TEST_F(DownloaderOnDisplay, PortInUseOrWithoutPermissionIsExplainedOnStandardError) {
    support::PackageFolder package;
    WritePackage(package);

    struct Row {
        const char* name;
        bool ordinaryUser;
        std::string reason;
    };
    const Row rows[] = {
        {"in use", false, "in use by another program (close it, or choose another port)"},
        {"without permission", true, "permission denied (on Linux, join the dialout group)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PseudoTerminal port;
        ASSERT_FALSE(PathOf(port).isEmpty());
        Child holder;
        if (row.ordinaryUser) {
            // Root may open any device; an ordinary user may not open one that only its owner
            // (root, or no one at all) may use.
            const mode_t ownerOnly = ::geteuid() == 0 ? 0600 : 0000;
            ASSERT_EQ(::chmod(PathOf(port).toLocal8Bit().constData(), ownerOnly), 0);
        } else {
            holder.setProcessEnvironment(environment);
            holder.setWorkingDirectory(PathOf(package));
            holder.start(STB_DOWNLOADER_PROGRAM, {"--port", PathOf(port)});
            ASSERT_EQ(
                Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", MainCaption}),
                0)
                << "the first copy has the port and shows its window";
        }

        Child downloader;
        downloader.setProcessEnvironment(environment);
        downloader.setWorkingDirectory(PathOf(package));
        QString program = STB_DOWNLOADER_PROGRAM;
        QTemporaryDir reachable;
        if (row.ordinaryUser && ::geteuid() == 0) {
            // The build tree may lie in a folder that only its owner may enter (a clone in a
            // private folder): the ordinary user runs a copy of the program from a folder that
            // everyone may enter.
            ASSERT_TRUE(reachable.isValid());
            const auto everyone = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther |
                                  QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
            ASSERT_TRUE(QFile::setPermissions(reachable.path(), everyone | QFile::WriteOwner));
            program = reachable.filePath("stb-downloader");
            ASSERT_TRUE(QFile::copy(STB_DOWNLOADER_PROGRAM, program));
            ASSERT_TRUE(QFile::setPermissions(program, everyone));
            // The ordinary user may look for his settings where the environment puts them (and
            // finds none), instead of being told that he may not read them.
            ASSERT_TRUE(QFile::setPermissions(home.path(), everyone | QFile::WriteOwner));
            downloader.setChildProcessModifier([] {
                constexpr uid_t Nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
                    ::setresuid(Nobody, Nobody, Nobody) != 0) {
                    ::_exit(126);
                }
            });
        }
        downloader.start(program, {"--port", PathOf(port)});
        EXPECT_EQ(ReadLine(downloader, 10000),
                  "notice: Error: could not connect.  Check COM port settings");
        EXPECT_EQ(
            ReadErrorLine(downloader, 5000),
            "stb-downloader: cannot open " + PathOf(port).toStdString() + ": " + row.reason + "\n");

        // After the notice the window opens and the program goes on.
        AnswerBox(environment, downloader.processId());
        EXPECT_FALSE(downloader.waitForFinished(1500)) << "the program ended after its notice";
        EXPECT_FALSE(WindowShown(environment, NoticeCaption));
        EXPECT_EQ(downloader.state(), QProcess::Running);
    }
}

// Where the window would stay open and idle, the run without it ends with status 1; a record
// file that cannot be written ends it before the port is opened.
TEST(Headless, StartUpProblemsEndTheRun) {
    QTemporaryDir home;
    support::PackageFolder package;
    WritePackage(package);
    QTemporaryDir empty;
    PseudoTerminal port;
    ASSERT_FALSE(PathOf(port).isEmpty());
    struct Row {
        const char* name;
        QString folder;
        QStringList args;
        int status;
        std::vector<std::string> transcript;
        std::string problem;
    };
    const Row rows[] = {
        {"a port that does not open",
         PathOf(package),
         {"--port", home.filePath("no-such-port")},
         1,
         {"notice: Error: could not connect.  Check COM port settings"},
         "stb-downloader: cannot open " + home.filePath("no-such-port").toStdString() +
             ": no such device (check the port name, and that the adapter is plugged in)\n"},
        {"no package", empty.path(), {"--port", PathOf(port)}, 1, {"error: File not found."}, ""},
        {"a record that cannot be written",
         PathOf(package),
         {"--port", PathOf(port), "--record", home.filePath("no-folder/runs.jsonl")},
         2,
         {},
         "stb-downloader: cannot write the run record " +
             home.filePath("no-folder/runs.jsonl").toStdString() + ": No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Child downloader;
        StartHeadless(downloader, HeadlessEnvironment(home.path()), row.folder, row.args);
        ASSERT_TRUE(downloader.waitForFinished(10000)) << "the run stayed idle";
        EXPECT_EQ(downloader.exitCode(), row.status);
        EXPECT_EQ(TranscriptOf(downloader), row.transcript);
        if (!row.problem.empty()) {
            EXPECT_EQ(ReadErrorLine(downloader, 1000), row.problem);
        }
    }
    // Nothing was sent to the port: neither a greeting of the runs that ended at start-up, nor
    // anything of the run whose record could not be written.
    ::fcntl(port.Master(), F_SETFL, ::fcntl(port.Master(), F_GETFL) | O_NONBLOCK);
    char byte = 0;
    EXPECT_LE(::read(port.Master(), &byte, 1), 0) << "bytes reached the port";
}

// The box's cable pulled while the program greets, before any box answered: the log names the
// lost port. Without a window the run then ends with status 1, as where the window would stay
// idle, and nothing follows that line; the window stays open and idle.
TEST(Headless, LineLostBeforeABoxAnsweredEndsTheRunWithoutAWindow) {
    QTemporaryDir home;
    support::PackageFolder package;
    WritePackage(package);
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "with the window" : "without a window");
        PseudoTerminal port;
        ASSERT_FALSE(PathOf(port).isEmpty());
        // The program must not hold the box's end too, or closing it here would hang up nothing.
        ASSERT_EQ(::fcntl(port.Master(), F_SETFD, FD_CLOEXEC), 0);
        Child downloader;
        QProcessEnvironment environment = HeadlessEnvironment(home.path());
        if (window) {
            environment.insert("QT_QPA_PLATFORM", "offscreen");
            downloader.setProcessEnvironment(environment);
            downloader.setWorkingDirectory(PathOf(package));
            downloader.start(STB_DOWNLOADER_PROGRAM, {"--port", PathOf(port)});
        } else {
            StartHeadless(downloader, environment, PathOf(package), {"--port", PathOf(port)});
        }
        ASSERT_EQ(port.Read(6, std::chrono::seconds(10)), "\x1FPC___") << "no greeting";
        port.CloseMaster();

        const std::string lost =
            "Lost " + PathOf(port).toStdString() + ": the device hung up (adapter unplugged?)";
        if (window) {
            EXPECT_EQ(ReadLine(downloader, 5000).toStdString(), lost);
            EXPECT_FALSE(downloader.waitForFinished(2500)) << "the window did not stay open";
            downloader.terminate();
            ASSERT_TRUE(downloader.waitForFinished(5000));
            EXPECT_EQ(
                TranscriptOf(downloader),
                std::vector<std::string>{
                    "Interrupted by SIGTERM before a box answered: no box was sent an image"});
        } else {
            ASSERT_TRUE(downloader.waitForFinished(10000)) << "the run went on greeting nothing";
            EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(downloader.exitCode(), 1);
            EXPECT_EQ(TranscriptOf(downloader), std::vector<std::string>{lost});
        }
    }
}

// A settings file this user may not read is named on standard error with the reason, before the
// run goes on without it.
TEST(Headless, SettingsFileWithoutPermissionIsNamed) {
    QTemporaryDir home;
    support::PackageFolder package;
    WritePackage(package);
    // Every folder on the way may be entered by the ordinary user; the file only by its owner.
    const auto enter = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                       QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const QString folder = home.filePath("config/NuvarLex");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {home.path(), home.filePath("config"), folder}) {
        ASSERT_TRUE(QFile::setPermissions(path, enter));
    }
    const QString file = folder + "/stb-downloader.ini";
    {
        QFile settings(file);
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[Link]\nPort=/dev/ttyUSB9\n");
    }
    ASSERT_TRUE(QFile::setPermissions(file, QFile::WriteOwner));

    Child downloader;
    QTemporaryDir reachable;
    const QString program = ProgramForAnOrdinaryUser(downloader, reachable);
    ASSERT_FALSE(program.isEmpty());
    downloader.setProcessEnvironment(HeadlessEnvironment(home.path()));
    downloader.setWorkingDirectory(PathOf(package));
    downloader.start(program, {"--no-window", "--port", home.filePath("no-such-port")});
    EXPECT_EQ(ReadErrorLine(downloader, 10000), "stb-downloader: ignoring the settings file " +
                                                    file.toStdString() + ": permission denied\n");
    ASSERT_TRUE(downloader.waitForFinished(10000));
    EXPECT_EQ(downloader.exitCode(), 1);
}
