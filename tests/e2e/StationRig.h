#pragma once

// What the station's end-to-end tests share: the station run without a window and its lines,
// the records of a bench, boxes that stay on their line, and the benches of one package and of a
// library.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdio.h>

#include "E2eRig.h"
#include "tests/support/ChildProcess.h"

namespace e2e {

// A finished box's line: port, box, outcome, seconds, two blanks between them.
struct BoxLine {
    std::string port;
    std::string box;
    std::string outcome;
};

// The station in its package folder, its standard output read as it comes.
struct StationRun {
    Child process;
    std::vector<BoxLine> boxes;
    std::vector<std::string> summary;
    // With a library, what the station lists of it as it starts.
    std::vector<std::string> library;

    void Start(const QProcessEnvironment& environment, const QString& folder,
               const QStringList& args) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(folder);
        process.start(STB_DOWNLOADER_PROGRAM, QStringList{"--station", "--no-window"} + args);
    }

    void Take(const QByteArray& line) {
        const std::string text = line.toStdString();
        if (line.startsWith("Package library ") ||
            (!library.empty() && boxes.empty() && summary.empty() && line.startsWith("  "))) {
            library.push_back(text);
            return;
        }
        if (line.startsWith("station:") || line.startsWith("  ")) {
            summary.push_back(text);
            return;
        }
        const QStringList fields = QString::fromStdString(text).split("  ");
        EXPECT_EQ(fields.size(), 4) << text;
        if (fields.size() == 4) {
            EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d\\d s$").match(fields[3]).hasMatch())
                << text;
            boxes.push_back(
                {fields[0].toStdString(), fields[1].toStdString(), fields[2].toStdString()});
        }
    }

    // Reads lines until `count` boxes have finished; false when they did not in time.
    bool AwaitBoxes(std::size_t count, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (boxes.size() < count && clock.elapsed() < timeoutMs) {
            const QByteArray line = ReadLine(process, 200);
            if (!line.isEmpty()) {
                Take(line);
            } else if (process.state() == QProcess::NotRunning && !process.canReadLine()) {
                break;
            }
        }
        return boxes.size() >= count;
    }

    // Waits for the end, and reads the rest.
    int Finish(int timeoutMs) {
        EXPECT_TRUE(process.waitForFinished(timeoutMs)) << "the station did not end";
        while (process.canReadLine()) {
            QByteArray line = process.readLine();
            line.chop(1);
            Take(line);
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    std::string OutcomeOn(const QString& port) const {
        for (const BoxLine& box : boxes) {
            if (box.port == port.toStdString()) {
                return box.outcome;
            }
        }
        return "(no box)";
    }
};

// The box records of a record file (not the station's summary), by port.
inline std::map<QString, std::vector<QJsonObject>> BoxRecords(
    const std::vector<QJsonObject>& lines) {
    std::map<QString, std::vector<QJsonObject>> records;
    for (const QJsonObject& line : lines) {
        if (!line.contains("station")) {
            records[line["port"].toString()].push_back(line);
        }
    }
    return records;
}

inline QJsonObject SummaryRecord(const std::vector<QJsonObject>& lines) {
    return !lines.empty() ? lines.back()["station"].toObject() : QJsonObject();
}

inline bool WaitForText(support::StbSim& sim, const std::string& text, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (sim.Problems().find(text) == std::string::npos) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A box for a station: it stays on its line after its upgrade, as a box left connected does,
// until it is taken away (EndBox), and then saves what it received. A box that went away by
// itself would leave the station retrying a pseudo-terminal's name, which the system may give to
// another program's line meanwhile.
inline QString StayingBox(support::StbSim& sim, const QString& received, QStringList options = {}) {
    return StartBox(sim, received, std::move(options), true);
}

inline void EndBox(support::StbSim& sim) {
    sim.Process().Terminate();
    EXPECT_TRUE(sim.Ended(std::chrono::seconds(10)));
}

inline void Repoint(const QString& link, const QString& device) {
    const QString fresh = link + ".new";
    QFile::remove(fresh);
    ASSERT_TRUE(QFile::link(device, fresh));
    // A rename replaces the link at once: a run opens the old device or the new one.
    ASSERT_EQ(::rename(fresh.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
}

struct Bench {
    QTemporaryDir home;
    QProcessEnvironment environment = HeadlessEnvironment(home.path());
    support::PackageFolder package;
    QByteArray image;
    QString records = home.filePath("boxes.jsonl");

    explicit Bench(int blocks) {
        image = PatternedImage(HeadArea + blocks * BlockSize + 77, blocks);
        WriteFile(package, "install.inc", Descriptor(6));
        WriteFile(package, "rom.bin", image);
    }
    QString Received(int i) const { return home.filePath(QString("received%1.bin").arg(i)); }
};

// A library of two packages, one for each of two models, each with an image of its own, and a
// folder beside them that holds no package.
struct LibraryBench {
    QTemporaryDir home;
    QProcessEnvironment environment = HeadlessEnvironment(home.path());
    support::TempFolder library;
    QByteArray images[2];
    QString records = home.filePath("boxes.jsonl");

    explicit LibraryBench(int blocks) {
        const char* models[2] = {"NLX-1000", "NLX-2000"};
        for (int i = 0; i < 2; ++i) {
            images[i] = PatternedImage(HeadArea + blocks * BlockSize + 77, 10 + i);
            const QString folder = Folder(i);
            EXPECT_TRUE(QDir().mkpath(folder));
            WriteTo(folder + "/install.inc",
                    QString("001A2B\r\n%1\r\n01.02\r\n01.06\r\n").arg(models[i]).toLatin1());
            WriteTo(folder + "/rom.bin", images[i]);
        }
        EXPECT_TRUE(QDir().mkpath(PathOf(library) + "/notes"));
    }
    QString Folder(int i) const { return PathOf(library) + (i == 0 ? "/nlx1000" : "/nlx2000"); }
    QString Received(int i) const { return home.filePath(QString("received%1.bin").arg(i)); }
    static void WriteTo(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
};

}  // namespace e2e
