#pragma once

// What the end-to-end tests share: the real stb-downloader and stb-sim programs started as child
// processes, their transcripts and record files read, package folders written, and a virtual X
// display of the test's own on which the technician's Return is typed with xdotool.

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
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/StbSim.h"

namespace e2e {

inline constexpr int HeadArea = 65536;
inline constexpr int BlockSize = 1024;
// The caption of the program's message boxes, and a part of its main window's caption.
inline const QString NoticeCaption = "^Stb-downloader$";
inline const QString MainCaption = "NuvarLex STB  Serial DownLoader";

// An image whose bytes differ from block to block; images of another seed differ throughout.
inline QByteArray PatternedImage(int length, int seed = 0) {
    return QByteArray::fromStdString(support::PatternImage(static_cast<std::size_t>(length), seed));
}

// What the box receives of an image: all after its head area, padded with zeros to whole blocks.
inline QByteArray SentPart(const QByteArray& image) {
    return QByteArray::fromStdString(support::SentPart(image.toStdString()));
}

inline void WriteFile(const support::PackageFolder& folder, const std::string& name,
                      const QByteArray& bytes) {
    ASSERT_TRUE(folder.Write(name, bytes.toStdString())) << (folder.Path() / name);
}

inline QString PathOf(const support::TempFolder& folder) {
    return QString::fromStdString(folder.Path().string());
}
inline QString PathOf(const PseudoTerminal& port) {
    return QString::fromStdString(port.SlavePath());
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A package for the simulated box (OUI 001A2B, NLX-1000, hardware 1.02, software 1.05) that
// installs software 1.0<minor>.
inline QByteArray Descriptor(int minor) {
    return QString("001A2B\r\nNLX-1000\r\n01.02\r\n01.%1\r\n")
        .arg(minor, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

// The transcript of a successful upgrade of the simulated box to software 1.0<minor>.
inline std::vector<std::string> UpgradeTranscript(int minor) {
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
inline QByteArray ReadLine(QProcess& process, int timeoutMs) {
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
inline QProcessEnvironment QuietEnvironment(const QString& home) {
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
inline int Xdotool(const QProcessEnvironment& environment, const QStringList& args) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(environment);
    xdotool.start("xdotool", args);
    if (!xdotool.waitForFinished(5000) || xdotool.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return xdotool.exitCode();
}

// Whether a window whose caption matches the pattern is on the display.
inline bool WindowShown(const QProcessEnvironment& environment, const QString& caption) {
    return Xdotool(environment, {"search", "--onlyvisible", "--name", caption}) == 0;
}

// The technician presses Return on the message box of the program with this process id. Other
// copies of the program may show boxes of the same caption on the same display at the same time.
inline void AnswerBox(const QProcessEnvironment& environment, qint64 pid) {
    Xdotool(environment, {"search", "--all", "--sync", "--onlyvisible", "--pid",
                          QString::number(pid), "--name", NoticeCaption, "windowfocus", "--sync"});
    Xdotool(environment, {"key", "Return"});
}

// Starts a simulated box on a new pseudo-terminal pair, saving the image it received, its
// standard error next to that image; returns the device to open, or an empty text. It ends once it
// has finished; with `stays`, it stays on its line until it is ended, as a box left connected does.
inline QString StartBox(support::StbSim& sim, const QString& received, QStringList options = {},
                        bool stays = false) {
    options << "--fast"
            << "--save-image" << received;
    if (!stays) {
        options << "--once";
    }
    std::vector<std::string> args;
    for (const QString& option : options) {
        args.push_back(option.toStdString());
    }
    support::ChildProcess::Setup setup;
    setup.stderrPath = (received + ".log").toStdString();
    return QString::fromStdString(sim.Start(STB_SIM_PROGRAM, args, setup));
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
inline void FollowToTheEnd(const QProcessEnvironment& environment,
                           const std::vector<Copy*>& copies) {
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
inline std::string ReadErrorLine(QProcess& process, int timeoutMs) {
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

// The package folder with install.inc and a rom.bin of four blocks, readable by every user.
inline void WritePackage(const support::PackageFolder& package) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(package.WritePackage(support::DemoDescriptor,
                                     support::PatternImage(HeadArea + 4 * BlockSize)));
    const auto everyone = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto search = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(package.Path(), everyone | search | fs::perms::owner_write);
    fs::permissions(package.Path() / "install.inc", everyone);
    fs::permissions(package.Path() / "rom.bin", everyone);
}

// Runs the program to its end without a display. A window would need one: the window system is
// named outright, so that opening a window fails instead of finding another way to show it.
inline Finished RunDownloader(const QStringList& args, const QString& home) {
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

// --- Without a window: the workshop's runs ---

// An environment in which nothing of a window can be shown: no display, and the window system
// named outright, so that a run that reached for it would fail instead of finding another way.
inline QProcessEnvironment HeadlessEnvironment(const QString& home) {
    QProcessEnvironment environment = QuietEnvironment(home);
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

// The record file's lines, each as its JSON object.
inline std::vector<QJsonObject> RecordLines(const QString& path) {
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
inline void StartHeadless(Child& process, const QProcessEnvironment& environment,
                          const QString& folder, const QStringList& args) {
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(STB_DOWNLOADER_PROGRAM, QStringList{"--no-window"} + args);
}

// Makes `process` run as the ordinary user nobody when the tests run as root, who may read
// anything; returns the program to start. The build tree may lie in a folder that only its owner
// may enter (a clone in a private folder), so nobody runs a copy of the program from `reachable`.
inline QString ProgramForAnOrdinaryUser(QProcess& process, const QTemporaryDir& reachable) {
    if (::geteuid() != 0) {
        return STB_DOWNLOADER_PROGRAM;
    }
    const auto everyone = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther | QFile::ExeOwner |
                          QFile::ExeGroup | QFile::ExeOther;
    const QString program = reachable.filePath("stb-downloader");
    if (!QFile::setPermissions(reachable.path(), everyone | QFile::WriteOwner) ||
        !QFile::copy(STB_DOWNLOADER_PROGRAM, program) ||
        !QFile::setPermissions(program, everyone)) {
        return {};
    }
    process.setChildProcessModifier([] {
        constexpr uid_t Nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
            ::setresuid(Nobody, Nobody, Nobody) != 0) {
            ::_exit(126);
        }
    });
    return program;
}

inline std::vector<std::string> TranscriptOf(QProcess& process) {
    std::vector<std::string> lines;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty()) {
            lines.push_back(line.toStdString());
        }
    }
    return lines;
}

}  // namespace e2e
