// The real stb-downloader program, in real time: its command line; its start-up notice; a whole
// upgrade of the real stb-sim program over the pseudo-terminal that stb-sim opens, from a package
// folder on disk; and several copies side by side, each with its own box. The programs' windows
// go to a virtual X display of the test's own, where the technician's Return on a copy's notice
// is typed with xdotool once that copy's transcript shows the notice.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int HeadArea = 65536;
constexpr int BlockSize = 1024;
// The caption of the program's message boxes, and a part of its main window's caption.
const QString NoticeCaption = "^Stb-downloader$";
const QString MainCaption = "NuvarLex STB  Serial DownLoader";

// An image whose bytes differ from block to block; images of another seed differ throughout.
QByteArray PatternedImage(int length, int seed = 0) {
    QByteArray image(length, '\0');
    for (int i = 0; i < length; ++i) {
        image[i] = static_cast<char>((i * 7 + i / BlockSize + seed * 101) & 0xFF);
    }
    return image;
}

// What the box receives of an image: all after its head area, padded with zeros to whole blocks.
QByteArray SentPart(const QByteArray& image) {
    QByteArray sent = image.mid(HeadArea);
    sent.append(QByteArray((BlockSize - sent.size() % BlockSize) % BlockSize, '\0'));
    return sent;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A package for the simulated box (OUI 001A2B, NLX-1000, hardware 1.02, software 1.05) that
// installs software 1.0<minor>.
QByteArray Descriptor(int minor) {
    return QString("001A2B\r\nNLX-1000\r\n01.02\r\n01.%1\r\n")
        .arg(minor, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

// The transcript of a successful upgrade of the simulated box to software 1.0<minor>.
std::vector<std::string> UpgradeTranscript(int minor) {
    return {
        "1. Check Machine",
        "  - Pass OUI",
        "  - Model : NLX-1000",
        "  - Hardware version 1.02",
        "  - Software version 1.05",
        "  - This STB software version is low",
        "  - Version 1." + std::to_string(minor / 10) + std::to_string(minor % 10) + " Upgrade",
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

// The technician presses Return on the message box of the program with this process id. Other
// copies of the program may show boxes of the same caption on the same display at the same time.
void AnswerBox(const QProcessEnvironment& environment, qint64 pid) {
    Xdotool(environment, {"search", "--all", "--sync", "--onlyvisible", "--pid",
                          QString::number(pid), "--name", NoticeCaption, "windowfocus", "--sync"});
    Xdotool(environment, {"key", "Return"});
}

// Starts a simulated box on a new pseudo-terminal pair, ending once it has finished and saving
// the image it received; returns the device to open, or an empty text.
QString StartBox(Child& sim, const QString& received, QStringList options = {}) {
    options << "--fast"
            << "--once"
            << "--save-image" << received;
    sim.start(STB_SIM_PROGRAM, options);
    return QString::fromLocal8Bit(ReadLine(sim, 10000));
}

// One copy of the program in its package folder, and its transcript so far.
struct Copy {
    Child process;
    std::vector<std::string> transcript;
    bool noticeShown = false;
    // An error box leaves the program idle: there is nothing more to follow.
    bool errorShown = false;

    void Start(const QProcessEnvironment& environment, const QString& folder, const QString& port) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(folder);
        process.start(STB_DOWNLOADER_PROGRAM, {"--port", port});
    }

    // Reads the next line, if one comes in time.
    void Read(int timeoutMs) {
        const QByteArray line = ReadLine(process, timeoutMs);
        if (!line.isEmpty()) {
            transcript.push_back(line.toStdString());
            noticeShown = noticeShown || line.startsWith("notice:");
            errorShown = errorShown || line.startsWith("error:");
        }
    }
};

// Follows the copies' transcripts until every copy has ended, or one has shown an error box. Once a
// copy's transcript shows its notice, the technician presses Return on that copy's notice. The
// notice goes to the transcript as it opens, so Return is pressed again after a pause for as long
// as that copy runs.
void FollowToTheEnd(const QProcessEnvironment& environment, const std::vector<Copy*>& copies) {
    QElapsedTimer clock;
    clock.start();
    const auto running = [&copies] {
        bool any = false;
        for (const Copy* copy : copies) {
            if (copy->errorShown) {
                return false;
            }
            any = any || copy->process.state() != QProcess::NotRunning;
        }
        return any;
    };
    while (running() && clock.elapsed() < 90000) {
        for (Copy* copy : copies) {
            if (copy->process.state() == QProcess::NotRunning) {
                continue;
            }
            copy->Read(copy->noticeShown ? 500 : 100);
            if (copy->noticeShown && !copy->process.canReadLine()) {
                AnswerBox(environment, copy->process.processId());
                copy->process.waitForFinished(1000);
            }
        }
    }
    for (Copy* copy : copies) {
        EXPECT_TRUE(copy->process.state() == QProcess::NotRunning ||
                    copy->process.waitForFinished(5000))
            << "a copy did not end";
        while (copy->process.canReadLine()) {
            copy->Read(0);
        }
    }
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

    // The end that reads what is written to the port.
    int Master() const { return master; }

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

// Runs the program to its end without a display. A window would need one: the window system is
// named outright, so that opening a window fails instead of finding another way to show it.
Finished RunDownloader(const QStringList& args, const QString& home) {
    QProcessEnvironment environment = QuietEnvironment(home);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess process;
    process.setProcessEnvironment(environment);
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

TEST(Downloader, VersionAndHelpNeedNoDisplay) {
    QTemporaryDir home;
    for (const char* option : {"--version", "-v"}) {
        const Finished version = RunDownloader({option}, home.path());
        EXPECT_EQ(version.exitCode, 0) << option;
        EXPECT_EQ(version.out, "stb-downloader 1.10\n") << option;
        EXPECT_TRUE(version.err.isEmpty()) << version.err.toStdString();
    }

    const Finished help = RunDownloader({"--help"}, home.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
    const QString text = QString::fromLocal8Bit(help.out);
    for (const QString& part : {
             QString("Usage: stb-downloader [--port DEVICE]"),
             QString("install.inc"),
             QString("rom.bin"),
             QString("--port <DEVICE>"),
             QString("Link/Port"),
             QString("/dev/ttyS0"),
             QString("Supervisor/AccessSequence"),
             QString("exactly six characters"),
             QString("~/.config/NuvarLex/stb-downloader.ini"),
             QString("/etc/xdg/NuvarLex/stb-downloader.ini"),
             QString("XDG_CONFIG_HOME"),
             QString("$XDG_CONFIG_DIRS does not move it"),
             QString("%APPDATA%\\NuvarLex\\stb-downloader.ini"),
             QString("%PROGRAMDATA%\\NuvarLex\\stb-downloader.ini"),
             // The files of this run, as its environment places them.
             QString("the user's file is %1/config/NuvarLex/stb-downloader.ini").arg(home.path()),
             // XDG_CONFIG_DIRS points into the test's folder: the administrator's file stays.
             QString("the system-wide file is /etc/xdg/NuvarLex/stb-downloader.ini"),
             QString("Exit status"),
             QString("--no-window"),
             QString("--record <FILE>"),
             QString("--list-ports"),
             QString("supervisor mode cannot be entered"),
             QString("128+n"),
         }) {
        EXPECT_TRUE(text.contains(part)) << "--help lacks: " << part.toStdString();
    }
    EXPECT_EQ(RunDownloader({"-h"}, home.path()).out, help.out);
}

TEST(Downloader, WrongArgumentsAreNamedOnOneLineAndNothingOpens) {
    struct Row {
        QStringList args;
        const char* problem;
    };
    const std::vector<Row> table = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--help-all"}, "unknown option '--help-all'"},
        // The window system's own options are not the program's.
        {{"-platform", "offscreen"}, "unknown option '-platform'"},
        {{"--port"}, "missing value after '--port'"},
        {{"--port", ""}, "--port wants a device"},
        {{"--port="}, "--port wants a device"},
        {{"--port", "/dev/ttyUSB0", "--port", "/dev/ttyUSB1"}, "--port is given more than once"},
        {{"--version=2"}, "unexpected value after '--version'"},
        {{"install.inc"}, "unexpected argument 'install.inc'"},
        {{"--port", "/dev/ttyUSB0", "rom.bin"}, "unexpected argument 'rom.bin'"},
        {{"--", "--port"}, "unexpected argument '--port'"},
        {{"--record"}, "missing value after '--record'"},
        {{"--record", ""}, "--record wants a file"},
        {{"--record", "a", "--record", "b"}, "--record is given more than once"},
        {{"--list-ports", "--port", "/dev/ttyUSB0"}, "--list-ports opens no port"},
        {{"--list-ports", "--no-window"}, "--list-ports opens no port"},
        {{"--no-window=1"}, "unexpected value after '--no-window'"},
    };
    QTemporaryDir home;
    for (const Row& row : table) {
        const std::string what = row.args.join(' ').toStdString();
        const Finished run = RunDownloader(row.args, home.path());
        EXPECT_EQ(run.exitCode, 2) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what << ": " << run.out.toStdString();
        const QString message = QString::fromLocal8Bit(run.err);
        EXPECT_TRUE(message.startsWith("stb-downloader: ") && message.contains(row.problem) &&
                    message.contains("--help") && message.count('\n') == 1 &&
                    message.endsWith('\n'))
            << what << ": " << message.toStdString();
    }
}

TEST_F(DownloaderOnDisplay, StartUpNoticeComesAloneThenTheWindowOpens) {
    QTemporaryDir package;
    WriteFile(package.filePath("install.inc"), Descriptor(6));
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

    AnswerBox(environment, downloader.processId());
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
    // An image whose last block is not full.
    WriteFile(package.filePath("install.inc"), Descriptor(6));
    const QByteArray image = PatternedImage(300 * BlockSize + 300);
    WriteFile(package.filePath("rom.bin"), image);

    const QString received = home.filePath("received.bin");
    Child sim;
    const QString port = StartBox(sim, received);
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.readAllStandardError().toStdString();

    Copy downloader;
    downloader.Start(environment, package.path(), port);
    ASSERT_TRUE(downloader.process.waitForStarted(10000));
    FollowToTheEnd(environment, {&downloader});
    EXPECT_EQ(downloader.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.process.exitCode(), 0)
        << downloader.process.readAllStandardError().toStdString();
    EXPECT_EQ(downloader.transcript, UpgradeTranscript(6))
        << downloader.process.readAllStandardError().toStdString();

    ASSERT_TRUE(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitCode(), 0) << sim.readAllStandardError().toStdString();
    const QByteArray got = ReadFile(received);
    EXPECT_EQ(got.size(), SentPart(image).size());
    EXPECT_TRUE(got == SentPart(image))
        << "the box's image differs from rom.bin after its head area";
}

// A box that already runs the package's software is refused: the program says so, closes, and
// its exit status tells a script that no box was upgraded.
TEST_F(DownloaderOnDisplay, ARefusedBoxEndsWithTheStatusOfNoUpgrade) {
    QTemporaryDir package;
    WriteFile(package.filePath("install.inc"), Descriptor(5));
    WriteFile(package.filePath("rom.bin"), PatternedImage(HeadArea + 4 * BlockSize));
    Child sim;
    const QString port = StartBox(sim, home.filePath("received.bin"));
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.readAllStandardError().toStdString();

    Copy downloader;
    downloader.Start(environment, package.path(), port);
    FollowToTheEnd(environment, {&downloader});
    ASSERT_FALSE(downloader.transcript.empty());
    EXPECT_EQ(downloader.transcript.back(), "notice: This STB software version is final !!");
    EXPECT_EQ(downloader.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(downloader.process.exitCode(), 1);
}

// Two copies, each in its own package folder with its own port, upgrade two boxes at the same
// time on one display: each box gets its own folder's image, and neither copy writes a settings
// file or anything into its package folder.
TEST_F(DownloaderOnDisplay, TwoCopiesUpgradeTwoBoxesSideBySide) {
    struct Side {
        int minor;
        QByteArray image;
        QTemporaryDir package;
        Child sim;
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
        ASSERT_TRUE(side.package.isValid());
        WriteFile(side.package.filePath("install.inc"), Descriptor(side.minor));
        WriteFile(side.package.filePath("rom.bin"), side.image);
        side.port = StartBox(side.sim, home.filePath(QString("received%1.bin").arg(i)));
        ASSERT_TRUE(side.port.startsWith("/dev/")) << side.sim.readAllStandardError().toStdString();
    }
    for (Side& side : sides) {
        side.downloader.Start(environment, side.package.path(), side.port);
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

        ASSERT_TRUE(side.sim.state() == QProcess::NotRunning || side.sim.waitForFinished(10000));
        EXPECT_EQ(side.sim.exitCode(), 0) << side.sim.readAllStandardError().toStdString();
        EXPECT_TRUE(ReadFile(home.filePath(QString("received%1.bin").arg(i))) ==
                    SentPart(side.image))
            << "the box did not get its own folder's image";
        EXPECT_EQ(QDir(side.package.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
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
    QTemporaryDir package;
    ASSERT_TRUE(package.isValid());
    WriteFile(package.filePath("install.inc"), Descriptor(6));
    const QByteArray image = PatternedImage(HeadArea + 60 * BlockSize, 3);
    WriteFile(package.filePath("rom.bin"), image);

    // Flash steps slow enough that the second copy comes while the first is still at work.
    const QString received = home.filePath("received.bin");
    Child sim;
    const QString port = StartBox(sim, received, {"--flash-step-ms", "40"});
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.readAllStandardError().toStdString();

    Copy first;
    first.Start(environment, package.path(), port);
    QElapsedTimer clock;
    clock.start();
    while (first.transcript.empty() && clock.elapsed() < 20000 &&
           first.process.state() != QProcess::NotRunning) {
        first.Read(200);
    }
    ASSERT_EQ(first.transcript, std::vector<std::string>{"1. Check Machine"})
        << "the first copy did not reach the box";

    Copy second;
    second.Start(environment, package.path(), port);
    second.Read(10000);
    EXPECT_EQ(second.transcript, std::vector<std::string>{
                                     "notice: Error: could not connect.  Check COM port settings"});
    AnswerBox(environment, second.process.processId());

    FollowToTheEnd(environment, {&first});
    EXPECT_EQ(first.process.exitCode(), 0);
    EXPECT_EQ(first.transcript, UpgradeTranscript(6))
        << first.process.readAllStandardError().toStdString();
    ASSERT_TRUE(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitCode(), 0) << sim.readAllStandardError().toStdString();
    EXPECT_TRUE(ReadFile(received) == SentPart(image)) << "the box's image was disturbed";

    // The second copy goes on idle, with nothing more to say.
    EXPECT_EQ(second.process.state(), QProcess::Running) << "the second copy ended";
    second.Read(200);
    EXPECT_EQ(second.transcript.size(), 1U);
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
            downloader.setChildProcessModifier([] {
                constexpr uid_t Nobody = 65534;
                if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
                    ::setresuid(Nobody, Nobody, Nobody) != 0) {
                    ::_exit(126);
                }
            });
        }
        downloader.start(program, {"--port", port.path});
        EXPECT_EQ(ReadLine(downloader, 10000),
                  "notice: Error: could not connect.  Check COM port settings");
        EXPECT_EQ(
            ReadErrorLine(downloader, 5000),
            "stb-downloader: cannot open " + port.path.toStdString() + ": " + row.reason + "\n");

        // After the notice the window opens and the program goes on.
        AnswerBox(environment, downloader.processId());
        EXPECT_FALSE(downloader.waitForFinished(1500)) << "the program ended after its notice";
        EXPECT_FALSE(WindowShown(environment, NoticeCaption));
        EXPECT_EQ(downloader.state(), QProcess::Running);
    }
}

// --- Without a window: the workshop's runs ---

namespace {

// An environment in which nothing of a window can be shown: no display, and the window system
// named outright, so that a run that reached for it would fail instead of finding another way.
QProcessEnvironment HeadlessEnvironment(const QString& home) {
    QProcessEnvironment environment = QuietEnvironment(home);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// The record file's lines, each as its JSON object.
std::vector<QJsonObject> RecordLines(const QString& path) {
    std::vector<QJsonObject> records;
    const QByteArray all = ReadFile(path);
    EXPECT_TRUE(all.isEmpty() || all.endsWith('\n')) << "a record line was cut";
    for (const QByteArray& line : all.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        records.push_back(document.object());
    }
    return records;
}

// A copy of the program without a window, in its package folder.
void StartHeadless(Child& process, const QProcessEnvironment& environment, const QString& folder,
                   const QStringList& args) {
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(STB_DOWNLOADER_PROGRAM, QStringList{"--no-window"} + args);
}

std::vector<std::string> TranscriptOf(QProcess& process) {
    std::vector<std::string> lines;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty()) {
            lines.push_back(line.toStdString());
        }
    }
    return lines;
}

}  // namespace

// Four copies without a window, side by side, each with its own box and folder, all appending to
// one record file: every box gets its own image, and every run leaves one whole record line.
TEST(Headless, FourCopiesUpgradeFourBoxesAtOnceAndShareOneRecordFile) {
    QTemporaryDir home;
    const QProcessEnvironment environment = HeadlessEnvironment(home.path());
    const QString records = home.filePath("runs.jsonl");
    struct Side {
        int minor = 0;
        QByteArray image;
        QTemporaryDir package;
        Child sim;
        QString port;
        Child downloader;
    };
    Side sides[4];
    for (int i = 0; i < 4; ++i) {
        Side& side = sides[i];
        side.minor = 6 + i;
        side.image = PatternedImage(HeadArea + (30 + 7 * i) * BlockSize + 13 * i, i + 1);
        ASSERT_TRUE(side.package.isValid());
        WriteFile(side.package.filePath("install.inc"), Descriptor(side.minor));
        WriteFile(side.package.filePath("rom.bin"), side.image);
        side.port = StartBox(side.sim, home.filePath(QString("received%1.bin").arg(i)));
        ASSERT_TRUE(side.port.startsWith("/dev/")) << side.sim.readAllStandardError().toStdString();
    }
    for (Side& side : sides) {
        StartHeadless(side.downloader, environment, side.package.path(),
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
        ASSERT_TRUE(side.sim.state() == QProcess::NotRunning || side.sim.waitForFinished(10000));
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
                      QFileInfo(side.package.path()).canonicalFilePath());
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
    QTemporaryDir package;
    WriteFile(package.filePath("install.inc"), Descriptor(6));
    WriteFile(package.filePath("rom.bin"), PatternedImage(HeadArea + 100 * BlockSize));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.window ? " to the window" : " without a window"));
        const QString records =
            home.filePath(QString("runs-%1-%2.jsonl").arg(row.name).arg(row.window));
        // A box that thinks for 30 ms before each answer: the transfer takes seconds.
        Child sim;
        const QString port =
            StartBox(sim, home.filePath("received.bin"), {"--reply-delay-ms", "30"});
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.readAllStandardError().toStdString();

        Child downloader;
        QProcessEnvironment environment = HeadlessEnvironment(home.path());
        QStringList args{"--port", port, "--record", records};
        if (row.window) {
            environment.insert("QT_QPA_PLATFORM", "offscreen");
            downloader.setProcessEnvironment(environment);
            downloader.setWorkingDirectory(package.path());
            downloader.start(STB_DOWNLOADER_PROGRAM, args);
        } else {
            StartHeadless(downloader, environment, package.path(), args);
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
        StartHeadless(next, HeadlessEnvironment(home.path()), package.path(), {"--port", port});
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

// `stb-downloader | head -1`: the reader goes after the first line; the upgrade goes on to its
// end, and the exit status and the record still tell the outcome.
TEST(Headless, ClosedStandardOutputDoesNotEndTheUpgrade) {
    QTemporaryDir home;
    QTemporaryDir package;
    const QByteArray image = PatternedImage(HeadArea + 60 * BlockSize + 5, 4);
    WriteFile(package.filePath("install.inc"), Descriptor(6));
    WriteFile(package.filePath("rom.bin"), image);
    Child sim;
    const QString received = home.filePath("received.bin");
    const QString port = StartBox(sim, received, {"--reply-delay-ms", "5"});
    ASSERT_TRUE(port.startsWith("/dev/"));

    QProcess shell;
    shell.setProcessEnvironment(HeadlessEnvironment(home.path()));
    shell.setWorkingDirectory(package.path());
    const QString records = home.filePath("runs.jsonl");
    shell.start("bash", {"-c",
                         "\"$0\" --no-window --port \"$1\" --record \"$2\" | head -1; "
                         "echo \"status ${PIPESTATUS[0]}\"",
                         STB_DOWNLOADER_PROGRAM, port, records});
    ASSERT_TRUE(shell.waitForFinished(60000));
    EXPECT_EQ(shell.readAllStandardOutput(), "1. Check Machine\nstatus 0\n")
        << shell.readAllStandardError().toStdString();
    ASSERT_TRUE(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
    EXPECT_TRUE(ReadFile(received) == SentPart(image));
    const std::vector<QJsonObject> lines = RecordLines(records);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["outcome"].toString(), "upgraded");
}

// Where the window would stay open and idle, the run without it ends with status 1; a record
// file that cannot be written ends it before the port is opened.
TEST(Headless, StartUpProblemsEndTheRun) {
    QTemporaryDir home;
    QTemporaryDir package;
    WritePackage(package);
    QTemporaryDir empty;
    SilentPort port;
    ASSERT_FALSE(port.path.isEmpty());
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
         package.path(),
         {"--port", home.filePath("no-such-port")},
         1,
         {"notice: Error: could not connect.  Check COM port settings"},
         "stb-downloader: cannot open " + home.filePath("no-such-port").toStdString() +
             ": no such device (check the port name, and that the adapter is plugged in)\n"},
        {"no package", empty.path(), {"--port", port.path}, 1, {"error: File not found."}, ""},
        {"a record that cannot be written",
         package.path(),
         {"--port", port.path, "--record", home.filePath("no-folder/runs.jsonl")},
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

// For a person at a terminal, a progress line on standard error, redrawn in place.
TEST(Headless, ProgressLineOnlyWhenStandardErrorIsATerminal) {
    QTemporaryDir home;
    QTemporaryDir package;
    WriteFile(package.filePath("install.inc"), Descriptor(6));
    WriteFile(package.filePath("rom.bin"), PatternedImage(HeadArea + 40 * BlockSize));
    Child sim;
    const QString port = StartBox(sim, home.filePath("received.bin"), {"--reply-delay-ms", "20"});
    ASSERT_TRUE(port.startsWith("/dev/"));
    SilentPort terminal;
    ASSERT_FALSE(terminal.path.isEmpty());

    Child downloader;
    downloader.setStandardErrorFile(terminal.path);
    StartHeadless(downloader, HeadlessEnvironment(home.path()), package.path(), {"--port", port});
    std::string shown;
    while (downloader.state() != QProcess::NotRunning || shown.empty()) {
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

TEST(Headless, ListPortsNeedsNoDisplay) {
    QTemporaryDir home;
    QProcess process;
    process.setProcessEnvironment(HeadlessEnvironment(home.path()));
    process.start(STB_DOWNLOADER_PROGRAM, {"--list-ports"});
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    // A system without ports says so on standard error; one with ports lists them under a
    // heading.
    EXPECT_TRUE(out.startsWith("PORT ") ||
                err == "stb-downloader: this system has no serial ports\n")
        << out.toStdString() << err.toStdString();
}
