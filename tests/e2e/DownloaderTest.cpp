// The real stb-downloader program, in real time: its command line; its start-up notice; and a
// whole upgrade of the real stb-sim program over the pseudo-terminal that stb-sim opens, from a
// package folder on disk. The program's windows go to a virtual X display of its own, where the
// technician's Return on a notice is typed with xdotool once the transcript shows the notice.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int HeadArea = 65536;
constexpr int BlockSize = 1024;
// The caption of the program's message boxes, and a part of its main window's caption.
const QString NoticeCaption = "^Stb-downloader$";
const QString MainCaption = "NuvarLex STB  Serial DownLoader";

QByteArray PatternedImage(int length) {
    QByteArray image(length, '\0');
    for (int i = 0; i < length; ++i) {
        image[i] = static_cast<char>((i * 7 + i / BlockSize) & 0xFF);
    }
    return image;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// The next whole line of a process's standard output, or an empty text when none came in time.
QByteArray ReadLine(QProcess& process, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!process.canReadLine() && clock.elapsed() < timeoutMs &&
           process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
    }
    if (!process.canReadLine()) {
        return {};
    }
    QByteArray line = process.readLine();
    line.chop(1);
    return line;
}

// A process that is stopped, if it still runs, when the test ends.
struct Child : QProcess {
    ~Child() override {
        if (state() != QProcess::NotRunning) {
            terminate();
            if (!waitForFinished(3000)) {
                kill();
                waitForFinished(3000);
            }
        }
    }
};

// A program's environment without a display, with settings and runtime files kept in `home`.
QProcessEnvironment QuietEnvironment(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("QT_QPA_PLATFORM");
    environment.insert("XDG_CONFIG_HOME", home + "/config");
    environment.insert("XDG_CONFIG_DIRS", home + "/xdg");
    environment.insert("XDG_RUNTIME_DIR", home);
    return environment;
}

// xdotool types into whichever window has the focus: sent to a window by its id, the key is
// ignored by the program, as a key from another program should be. Returns xdotool's status.
int Xdotool(const QProcessEnvironment& environment, const QStringList& args) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(environment);
    xdotool.start("xdotool", args);
    if (!xdotool.waitForFinished(5000) || xdotool.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return xdotool.exitCode();
}

// Whether a window whose caption matches the pattern is on the display.
bool WindowShown(const QProcessEnvironment& environment, const QString& caption) {
    return Xdotool(environment, {"search", "--onlyvisible", "--name", caption}) == 0;
}

// The technician presses Return on the program's message box.
void AnswerBox(const QProcessEnvironment& environment) {
    Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", NoticeCaption,
                          "windowfocus", "--sync"});
    Xdotool(environment, {"key", "Return"});
}

// A virtual X display of the test's own, and an environment for programs that use it.
class DownloaderOnDisplay : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"}) {
            ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
                << tool << " is needed to show the program's windows and answer its notices";
        }
        ASSERT_TRUE(home.isValid());
        // Xvfb picks a free display and names its number once it is ready.
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                            "-noreset"});
        const QByteArray number = ReadLine(xvfb, 10000);
        ASSERT_FALSE(number.isEmpty()) << xvfb.readAllStandardError().toStdString();
        environment = QuietEnvironment(home.path());
        environment.insert("DISPLAY", ":" + QString::fromLatin1(number));
    }

    QTemporaryDir home;
    Child xvfb;
    QProcessEnvironment environment;
};

struct Finished {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The program's own line on its standard error (Qt may add warnings of its own about the
// environment), or an empty text when none came in time.
std::string ReadErrorLine(QProcess& process, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    QByteArray text;
    for (;;) {
        text += process.readAllStandardError();
        for (const QByteArray& line : text.split('\n')) {
            if (line.startsWith("stb-downloader:") && text.contains(line + '\n')) {
                return line.toStdString() + "\n";
            }
        }
        if (clock.elapsed() >= timeoutMs || process.state() == QProcess::NotRunning) {
            return {};
        }
        process.waitForReadyRead(50);
    }
}

// A pseudo-terminal pair whose slave end stands for a serial port; nothing answers on it.
class SilentPort {
public:
    SilentPort() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            if (const char* name = ::ptsname(master)) {
                path = name;
            }
        }
    }
    ~SilentPort() {
        if (master >= 0) {
            ::close(master);
        }
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    QString path;

private:
    int master = -1;
};

// The package folder with install.inc and a rom.bin of four blocks, readable by every user.
void WritePackage(const QTemporaryDir& package) {
    WriteFile(package.filePath("install.inc"), "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n");
    WriteFile(package.filePath("rom.bin"), PatternedImage(HeadArea + 4 * BlockSize));
    const auto everyone = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    const auto search = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QFile::setPermissions(package.path(), everyone | search | QFile::WriteOwner);
    QFile::setPermissions(package.filePath("install.inc"), everyone);
    QFile::setPermissions(package.filePath("rom.bin"), everyone);
}

Finished RunDownloader(const QStringList& args) {
    QTemporaryDir home;
    QProcess process;
    process.setProcessEnvironment(QuietEnvironment(home.path()));
    process.start(STB_DOWNLOADER_PROGRAM, args);
    Finished run;
    if (process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

}  // namespace

TEST(Downloader, CommandLineNeedsNoDisplay) {
    const Finished version = RunDownloader({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "stb-downloader 1.10\n");

    const Finished help = RunDownloader({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("--port DEVICE")) << help.out.toStdString();

    for (const QStringList& wrong :
         {QStringList{"--bogus"}, QStringList{"--port"}, QStringList{"install.inc"}}) {
        const Finished run = RunDownloader(wrong);
        EXPECT_EQ(run.exitCode, 2) << wrong.join(' ').toStdString();
        EXPECT_TRUE(run.err.startsWith("Usage: stb-downloader")) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST_F(DownloaderOnDisplay, StartUpNoticeComesAloneThenTheWindowOpens) {
    QTemporaryDir package;
    WriteFile(package.filePath("install.inc"), "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n");
    WriteFile(package.filePath("rom.bin"), PatternedImage(HeadArea + 4 * BlockSize));

    Child downloader;
    downloader.setProcessEnvironment(environment);
    downloader.setWorkingDirectory(package.path());
    downloader.start(STB_DOWNLOADER_PROGRAM, {"--port", home.filePath("no-such-port")});
    EXPECT_EQ(ReadLine(downloader, 10000),
              "notice: Error: could not connect.  Check COM port settings");
    EXPECT_EQ(ReadErrorLine(downloader, 5000),
              "stb-downloader: cannot open " + home.filePath("no-such-port").toStdString() +
                  ": no such device (check the port name, and that the adapter is plugged in)\n");
    EXPECT_EQ(Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", NoticeCaption}),
              0);
    EXPECT_FALSE(WindowShown(environment, MainCaption)) << "the notice comes before the window";

    AnswerBox(environment);
    EXPECT_EQ(Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", MainCaption}),
              0);
    // The program goes on with its window open, greeting a box that cannot answer.
    EXPECT_FALSE(downloader.waitForFinished(1500)) << "the program ended after its notice";
    EXPECT_TRUE(WindowShown(environment, MainCaption));
    EXPECT_FALSE(WindowShown(environment, NoticeCaption));
}

TEST_F(DownloaderOnDisplay, UpgradesTheSimulatedBoxFromAPackageFolder) {
    QTemporaryDir package;
    ASSERT_TRUE(package.isValid());

    // A package for the simulated box (OUI 001A2B, NLX-1000, hardware 1.02, software 1.05) that
    // installs 1.06, with an image whose last block is not full.
    WriteFile(package.filePath("install.inc"), "001A2B\r\nNLX-1000\r\n01.02\r\n01.06\r\n");
    const QByteArray image = PatternedImage(300 * BlockSize + 300);
    WriteFile(package.filePath("rom.bin"), image);

    // The box, on a new pseudo-terminal pair, ending once it has finished.
    const QString received = home.filePath("received.bin");
    Child sim;
    sim.start(STB_SIM_PROGRAM, {"--fast", "--once", "--save-image", received});
    const QString port = QString::fromLocal8Bit(ReadLine(sim, 10000));
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.readAllStandardError().toStdString();

    Child downloader;
    downloader.setProcessEnvironment(environment);
    downloader.setWorkingDirectory(package.path());
    downloader.start(STB_DOWNLOADER_PROGRAM, {"--port", port});
    ASSERT_TRUE(downloader.waitForStarted(10000));

    // Follow the transcript; once the notice is up, the technician presses Return on it. The
    // notice goes to the transcript as it opens, so Return is pressed again after a pause for
    // as long as the program runs.
    std::vector<std::string> transcript;
    QElapsedTimer clock;
    clock.start();
    bool noticeShown = false;
    while (downloader.state() != QProcess::NotRunning && clock.elapsed() < 90000) {
        const QByteArray line = ReadLine(downloader, noticeShown ? 1000 : 200);
        if (!line.isEmpty()) {
            transcript.push_back(line.toStdString());
            noticeShown = noticeShown || line.startsWith("notice:");
        }
        if (noticeShown && !downloader.canReadLine()) {
            AnswerBox(environment);
            downloader.waitForFinished(2000);
        }
    }
    ASSERT_TRUE(downloader.state() == QProcess::NotRunning || downloader.waitForFinished(5000))
        << "the program did not end";
    while (downloader.canReadLine()) {
        transcript.push_back(ReadLine(downloader, 0).toStdString());
    }
    EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.exitCode(), 0) << downloader.readAllStandardError().toStdString();

    const std::vector<std::string> expected = {
        "1. Check Machine",
        "  - Pass OUI",
        "  - Model : NLX-1000",
        "  - Hardware version 1.02",
        "  - Software version 1.05",
        "  - This STB software version is low",
        "  - Version 1.06 Upgrade",
        "2. Start Software Upgrade",
        "3. Start DownLoad",
        "4. DownLoad OK",
        "5. Ram Image CRC OK",
        "6. Flash Image CRC OK",
        "---------------------------------------",
        "Software Upgrade OK !!!",
        "Please Turn Off and On  !!!",
        "notice: Software Upgrade OK !!!!",
    };
    EXPECT_EQ(transcript, expected) << downloader.readAllStandardError().toStdString();

    // The box got the image after its head area, padded with zeros to whole blocks.
    ASSERT_TRUE(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitCode(), 0) << sim.readAllStandardError().toStdString();
    QByteArray sent = image.mid(HeadArea);
    sent.append(QByteArray((BlockSize - sent.size() % BlockSize) % BlockSize, '\0'));
    QFile saved(received);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray got = saved.readAll();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the box's image differs from rom.bin after its head area";
}

// A port that another copy of the program holds, and a port this user may not open: the same
// notice, then the window; standard error tells the two apart.
TEST_F(DownloaderOnDisplay, PortInUseOrWithoutPermissionIsExplainedOnStandardError) {
    QTemporaryDir package;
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
        SilentPort port;
        ASSERT_FALSE(port.path.isEmpty());
        Child holder;
        if (row.ordinaryUser) {
            // Root may open any device; an ordinary user may not open one that only its owner
            // (root, or no one at all) may use.
            const mode_t ownerOnly = ::geteuid() == 0 ? 0600 : 0000;
            ASSERT_EQ(::chmod(port.path.toLocal8Bit().constData(), ownerOnly), 0);
        } else {
            holder.setProcessEnvironment(environment);
            holder.setWorkingDirectory(package.path());
            holder.start(STB_DOWNLOADER_PROGRAM, {"--port", port.path});
            ASSERT_EQ(
                Xdotool(environment, {"search", "--sync", "--onlyvisible", "--name", MainCaption}),
                0)
                << "the first copy has the port and shows its window";
        }

        Child downloader;
        downloader.setProcessEnvironment(environment);
        downloader.setWorkingDirectory(package.path());
        if (row.ordinaryUser && ::geteuid() == 0) {
            downloader.setChildProcessModifier([] {
                constexpr uid_t Nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
                    ::setresuid(Nobody, Nobody, Nobody) != 0) {
                    ::_exit(126);
                }
            });
        }
        downloader.start(STB_DOWNLOADER_PROGRAM, {"--port", port.path});
        EXPECT_EQ(ReadLine(downloader, 10000),
                  "notice: Error: could not connect.  Check COM port settings");
        EXPECT_EQ(
            ReadErrorLine(downloader, 5000),
            "stb-downloader: cannot open " + port.path.toStdString() + ": " + row.reason + "\n");

        // After the notice the window opens and the program goes on.
        AnswerBox(environment);
        EXPECT_FALSE(downloader.waitForFinished(1500)) << "the program ended after its notice";
        EXPECT_FALSE(WindowShown(environment, NoticeCaption));
        EXPECT_EQ(downloader.state(), QProcess::Running);
    }
}
