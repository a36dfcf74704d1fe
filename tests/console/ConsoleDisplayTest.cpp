// The run without a window against the window itself: for each way a run can end, the same
// scripted box gives the same transcript, the same exit status and the same record, which names
// the run's outcome.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/ConsoleDisplay.h"
#include "session/Interruption.h"
#include "session/RunRecord.h"
#include "session/RunSession.h"
#include "session/Transcript.h"
#include "tests/support/ScriptedRun.h"
#include "window/MainWindow.h"

using namespace scripted;

namespace {

constexpr int Blocks = 12;

// The box the package is for, but already running the package's software 1.06.
std::string IdentifyAsCurrent() {
    return std::string("\r\nACK") + std::string("\x00\x1A\x2B\x00\x00", 5) + "NLX-1000" +
           std::string("\x01\x02\x01\x06", 4);
}

struct Row {
    const char* name;
    bool descriptor = true;
    bool portOpens = true;
    std::string script;
    // The run is interrupted by this signal when the box's byte at `interruptAt` is read.
    int signal = 0;
    std::size_t interruptAt = 0;
    int status;
    const char* outcome;
    const char* detailKey;
    const char* detail;
    int blocksSent;
};

std::vector<Row> Rows() {
    const std::string identity = AcknowledgeAndIdentify();
    return {
        {"upgraded", true, true, identity + AcceptAndReport(Blocks), 0, 0, 0, "upgraded", nullptr,
         nullptr, Blocks},
        {"refused", true, true, IdentifyAsCurrent(), 0, 0, 1, "refused", "notice",
         "This STB software version is final !!", 0},
        // The box falls silent after its reply to the third frame: four more frames pass on
        // that reply before the fifth silent one ends the transfer.
        {"failed", true, true, identity + AcceptAndReport(Blocks).substr(0, 9), 0, 0, 1, "failed",
         "lastLogLine", "DownLoad Fail !!", 7},
        {"start-up error", false, true, identity + AcceptAndReport(Blocks), 0, 0, 1,
         "start-up error", "error", "File not found.", 0},
        {"port that does not open", true, false, identity, 0, 0, 1, "start-up error", "error",
         "cannot open /dev/ttyS0: no such device", 0},
        // SIGTERM arrives as the reply to the fifth frame comes in.
        {"interrupted", true, true, identity + AcceptAndReport(Blocks), SIGTERM,
         identity.size() + 4 * 3, 128 + SIGTERM, "interrupted", "stage", "transfer", 4},
    };
}

struct FrontEndRun {
    std::vector<std::string> transcript;
    int status = -1;
    QJsonObject record;
};

// The row's run through the window or through the console, as the program runs them: the
// transcript written to a file descriptor, the record appended to a file.
FrontEndRun RunFrontEnd(const Row& row, bool withWindow) {
    PackageFolder package(HeadArea + Blocks * BlockSize, row.descriptor);
    ScriptedLink scripted;
    scripted.opens = row.portOpens;
    scripted.script = row.script;
    if (row.signal != 0) {
        scripted.At(row.interruptAt, [&row] { interruption::SetForTest(row.signal); });
    }

    QTemporaryDir folder;
    std::string error;
    const std::unique_ptr<RecordFile> file =
        RecordFile::Open(folder.filePath("runs.jsonl").toStdString(), package.Path(), error);
    EXPECT_NE(file, nullptr) << error;

    QFile transcriptFile(folder.filePath("transcript"));
    EXPECT_TRUE(transcriptFile.open(QIODevice::ReadWrite));
    TranscriptOutput output(transcriptFile.handle());
    std::ostream transcript(&output);
    std::ostringstream problems;
    const RunSession::Setup setup{scripted, package.Path(), U"", transcript, problems, file.get()};
    FrontEndRun result;
    if (withWindow) {
        MainWindow window(setup);
        BoxAnswerer answerer(&window);
        // A run that leaves the window idle is closed by the technician after a few ticks.
        QTimer::singleShot(3500, &window, [&window] { window.close(); });
        result.status = window.Run();
    } else {
        ConsoleDisplay console(setup);
        result.status = console.Run();
    }
    interruption::SetForTest(0);
    transcriptFile.seek(0);
    for (const QByteArray& line : transcriptFile.readAll().split('\n')) {
        if (!line.isEmpty()) {
            result.transcript.push_back(line.toStdString());
        }
    }

    QFile records(folder.filePath("runs.jsonl"));
    EXPECT_TRUE(records.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = records.readAll().split('\n');
    EXPECT_EQ(lines.size(), 2) << "one line, ending in a line feed";
    result.record = QJsonDocument::fromJson(lines.value(0)).object();
    return result;
}

}  // namespace

TEST(ConsoleDisplay, SameTranscriptAsTheWindowAndARecordOfEachOutcome) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        const FrontEndRun console = RunFrontEnd(row, false);
        EXPECT_EQ(console.status, row.status);
        ASSERT_FALSE(console.transcript.empty());
        if (row.signal != 0) {
            EXPECT_EQ(
                console.transcript.back(),
                "Interrupted by SIGTERM during the transfer (4 of 12 blocks sent): the box is "
                "not upgraded; switch it off and on, then start again");
        }
        const FrontEndRun window = RunFrontEnd(row, true);
        EXPECT_EQ(console.transcript, window.transcript) << "the window and the console drifted";
        EXPECT_EQ(console.status, window.status);
        for (const char* field : {"outcome", "notice", "lastLogLine", "error", "signal", "stage",
                                  "blocksSent", "resends", "port", "box"}) {
            EXPECT_EQ(console.record[field], window.record[field]) << field;
        }
        // Each run had a package folder of its own.
        QJsonObject consolePackage = console.record["package"].toObject();
        QJsonObject windowPackage = window.record["package"].toObject();
        consolePackage.remove("folder");
        windowPackage.remove("folder");
        EXPECT_EQ(consolePackage, windowPackage);

        const QJsonObject& record = console.record;
        EXPECT_EQ(record["outcome"].toString().toStdString(), row.outcome);
        if (row.detailKey != nullptr) {
            EXPECT_EQ(record[row.detailKey].toString().toStdString(), row.detail);
        }
        EXPECT_EQ(record["blocksSent"].toInt(-1), row.blocksSent);
        EXPECT_EQ(record["resends"].toInt(-1), 0);
        EXPECT_EQ(record["port"].toString(), "/dev/ttyS0");
        for (const char* time : {"start", "end"}) {
            EXPECT_TRUE(QDateTime::fromString(record[time].toString(), Qt::ISODateWithMs).isValid())
                << time;
            EXPECT_TRUE(record[time].toString().endsWith('Z')) << time << " is in UTC";
        }
        const QJsonObject package = record["package"].toObject();
        EXPECT_FALSE(package["folder"].toString().isEmpty());
        if (row.descriptor) {
            EXPECT_EQ(package["oui"].toString(), "001A2B");
            EXPECT_EQ(package["model"].toString(), "NLX-1000");
            EXPECT_EQ(package["hardware"].toString(), "01.02");
            EXPECT_EQ(package["software"].toString(), "01.06");
            EXPECT_EQ(package["imageSize"].toInt(), Blocks * BlockSize);
            EXPECT_EQ(package["blocks"].toInt(), Blocks);
        } else {
            EXPECT_FALSE(package.contains("model")) << "a package that was not read";
        }
        // What the box said it is, once it answered.
        const QJsonObject box = record["box"].toObject();
        if (row.portOpens && row.descriptor) {
            EXPECT_EQ(box["oui"].toString(), "001A2B");
            EXPECT_EQ(box["model"].toString(), "NLX-1000");
            EXPECT_EQ(box["hardware"].toString(), "01.02");
            EXPECT_EQ(box["software"].toString(),
                      row.script == IdentifyAsCurrent() ? "01.06" : "01.05");
        } else {
            EXPECT_TRUE(box.isEmpty());
        }
        // A transfer that began has a time; the flash stage only where it was reached.
        const bool transferred = row.blocksSent > 0;
        EXPECT_EQ(record["transferSeconds"].isDouble(), transferred);
        EXPECT_EQ(record["flashSeconds"].isDouble(), std::string(row.outcome) == "upgraded");
    }
}
