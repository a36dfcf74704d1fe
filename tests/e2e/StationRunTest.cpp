// The event stream of one run (--events) that the station reads, and the station's word that
// ends a run.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include "StationRig.h"
#include "tests/support/ChildProcess.h"

using namespace e2e;

// One run as the station runs it: its transcript comes as events, line for line as the console
// writes it, with the stages, the box, the bars and the outcome with the record.
TEST(StationRun, EventsCarryTheTranscriptAndTheOutcome) {
    Bench bench(6);
    support::StbSim sim;
    const QString port = StartBox(sim, bench.Received(0));
    ASSERT_TRUE(port.startsWith("/dev/"));
    Child run;
    StartHeadless(run, bench.environment, PathOf(bench.package),
                  {"--events", "--port", port, "--record", bench.records});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 0);

    std::vector<std::string> lines;
    std::vector<std::string> stages;
    int download = -1;
    int flash = -1;
    QString size;
    QJsonObject box;
    QJsonObject end;
    for (const std::string& text : TranscriptOf(run)) {
        QJsonParseError error{};
        const QJsonObject event =
            QJsonDocument::fromJson(QByteArray::fromStdString(text), &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
        ASSERT_EQ(event.size(), 1) << text;
        if (event.contains("line")) {
            lines.push_back(event["line"].toString().toStdString());
        } else if (event.contains("stage")) {
            stages.push_back(event["stage"].toString().toStdString());
        } else if (event.contains("download")) {
            EXPECT_GT(event["download"].toInt(), download) << "the bar went back";
            download = event["download"].toInt();
        } else if (event.contains("flash")) {
            flash = event["flash"].toInt();
        } else if (event.contains("size")) {
            size = event["size"].toString();
        } else if (event.contains("box")) {
            box = event["box"].toObject();
        } else if (event.contains("end")) {
            end = event["end"].toObject();
        }
    }
    EXPECT_EQ(lines, UpgradeTranscript(6));
    EXPECT_EQ(stages, (std::vector<std::string>{"greeting", "machine check", "transfer",
                                                "download check", "flash", "ended"}));
    EXPECT_EQ(download, 100);
    EXPECT_EQ(flash, 100);
    EXPECT_EQ(size, "( 7168 / 7168 )") << "the label's last text: 6 blocks and 77 bytes";
    EXPECT_EQ(box["software"].toString(), "01.05");
    EXPECT_EQ(end["outcome"].toString(), "upgraded");
    EXPECT_EQ(end["status"].toInt(), 0);
    const std::vector<QJsonObject> records = RecordLines(bench.records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], end["record"].toObject());
    ASSERT_TRUE(sim.Ended(std::chrono::seconds(10)));
    EXPECT_TRUE(ReadFile(bench.Received(0)) == SentPart(bench.image));
}

// What a station acts on comes as an event of its own, not as words to be read: a port that
// does not open, a package that cannot be used, a box that already runs the package's software.
TEST(StationRun, WhatTheStationActsOnComesAsAnEventOfItsOwn) {
    Bench bench(6);
    support::PackageFolder noImage;
    WriteFile(noImage, "install.inc", Descriptor(6));
    enum class Given { MissingPort, PackageWithoutImage, CurrentBox };
    struct Row {
        const char* what;
        Given given;
        const char* kind;  // the event of its own; none for a fact of the end
        QJsonObject fields;
        const char* outcome;
        bool alreadyCurrent;
    };
    const QString missing = bench.home.filePath("no-such-port");
    const Row rows[] = {
        {"a port that does not open", Given::MissingPort, "portNotOpened",
         QJsonObject{
             {"port", missing},
             {"reason", "no such device (check the port name, and that the adapter is plugged in)"},
             {"inUse", false}},
         "start-up error", false},
        {"a package without its image",
         Given::PackageWithoutImage,
         "packageRefused",
         {},
         "start-up error",
         false},
        {"an already current box", Given::CurrentBox, nullptr, {}, "refused", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        support::StbSim sim;
        PseudoTerminal silent;
        QString port = PathOf(silent);
        const support::PackageFolder* package = &bench.package;
        switch (row.given) {
            case Given::MissingPort:
                port = missing;
                break;
            case Given::PackageWithoutImage:
                package = &noImage;
                break;
            case Given::CurrentBox:
                port = StartBox(sim, bench.Received(0), {"--sw-version", "1.06"});
                ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
                break;
        }
        Child run;
        StartHeadless(run, bench.environment, PathOf(*package), {"--events", "--port", port});
        ASSERT_TRUE(run.waitForFinished(30000));
        EXPECT_EQ(run.exitCode(), 1);
        std::optional<QJsonObject> kind;
        QJsonObject end;
        std::string lastLine;
        for (const std::string& text : TranscriptOf(run)) {
            const QJsonObject event =
                QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
            if (row.kind != nullptr && event.contains(row.kind)) {
                EXPECT_FALSE(kind) << "said once";
                kind = event[row.kind].toObject();
            } else if (event.contains("end")) {
                end = event["end"].toObject();
            } else if (event.contains("line")) {
                lastLine = event["line"].toString().toStdString();
            }
        }
        if (row.kind != nullptr) {
            ASSERT_TRUE(kind) << "no " << row.kind << " event";
            if (!row.fields.isEmpty()) {
                EXPECT_EQ(QJsonDocument(*kind).toJson(QJsonDocument::Compact).toStdString(),
                          QJsonDocument(row.fields).toJson(QJsonDocument::Compact).toStdString());
            } else {
                // The error box's text, as the transcript's last line shows it.
                EXPECT_EQ("error: " + (*kind)["error"].toString().toStdString(), lastLine);
            }
        }
        EXPECT_EQ(end["outcome"].toString(), row.outcome);
        EXPECT_EQ(end["alreadyCurrent"].toBool(), row.alreadyCurrent);
        EXPECT_EQ(end["status"].toInt(), run.exitCode()) << "the end's status is the exit status";
    }
}

// The station's word, through the run's standard input: a signal's number ends the box in
// progress through its interrupted path as that signal does, and the input's end (the station
// gone) as SIGTERM does: the last line, the record, the status, the port let go.
TEST(StationRun, TheStationsWordEndsTheBoxInProgress) {
    struct Row {
        const char* what;
        QByteArray word;  // empty: the input is closed
        const char* signal;
        int status;
    };
    for (const Row& row :
         {Row{"a word", "2\n", "SIGINT", 130}, Row{"the input's end", {}, "SIGTERM", 143}}) {
        SCOPED_TRACE(row.what);
        Bench bench(60);
        support::StbSim sim;
        const QString port = StayingBox(sim, bench.Received(0), {"--reply-delay-ms", "60"});
        ASSERT_TRUE(port.startsWith("/dev/"));
        Child run;
        StartHeadless(run, bench.environment, PathOf(bench.package),
                      {"--events", "--port", port, "--record", bench.records});
        ASSERT_TRUE(WaitForText(sim, "block count", 20000)) << sim.Problems();
        if (row.word.isEmpty()) {
            run.closeWriteChannel();
        } else {
            run.write(row.word);
        }
        ASSERT_TRUE(run.waitForFinished(10000));
        EXPECT_EQ(run.exitCode(), row.status);
        const std::vector<std::string> events = TranscriptOf(run);
        ASSERT_GE(events.size(), 2u);
        EXPECT_NE(events[events.size() - 2].find(std::string("Interrupted by ") + row.signal +
                                                 " during the transfer"),
                  std::string::npos)
            << events[events.size() - 2];
        const std::vector<QJsonObject> records = RecordLines(bench.records);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["outcome"].toString(), "interrupted");
        EXPECT_EQ(records[0]["signal"].toString(), row.signal);
        // The port was let go: another run opens it at once.
        Child again;
        StartHeadless(again, bench.environment, PathOf(bench.package), {"--port", port});
        ASSERT_TRUE(again.waitForStarted());
        EXPECT_NE(ReadLine(again, 5000),
                  "notice: Error: could not connect.  Check COM port settings");
    }
}

// Only the station's words end a run: any other number or text on its standard input is passed
// over, and the word's status is the end event's and the exit status alike.
TEST(StationRun, OnlyTheStationsWordsEndARun) {
    Bench bench(6);
    PseudoTerminal silent;
    Child run;
    StartHeadless(run, bench.environment, PathOf(bench.package),
                  {"--events", "--port", PathOf(silent)});
    ASSERT_TRUE(run.waitForStarted());
    run.write("9\n1000\n0\n-15\nSIGTERM\n15 \n");
    EXPECT_FALSE(run.waitForFinished(1500)) << "ended by a word the station never sends";
    run.write("15\n");
    ASSERT_TRUE(run.waitForFinished(10000));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 128 + SIGTERM);
    const std::vector<std::string> events = TranscriptOf(run);
    ASSERT_FALSE(events.empty());
    const QJsonObject end = QJsonDocument::fromJson(QByteArray::fromStdString(events.back()))
                                .object()["end"]
                                .toObject();
    EXPECT_EQ(end["status"].toInt(), run.exitCode()) << events.back();
    EXPECT_EQ(end["outcome"].toString(), "interrupted");
}

// With --after-box, a box that answers the greeting is taken for the last one, still connected:
// only greetings go out, no box is checked, and a run that ends without a box leaves no record.
TEST(StationRun, AfterABoxOnlyGreetingsGoOutWhileTheBoxAnswers) {
    Bench bench(6);
    support::StbSim sim;
    support::ChildProcess::Setup setup;
    setup.stderrPath = bench.home.filePath("sim.log").toStdString();
    const QString port = QString::fromStdString(sim.Start(STB_SIM_PROGRAM, {"--fast"}, setup));
    ASSERT_TRUE(port.startsWith("/dev/"));
    Child run;
    StartHeadless(run, bench.environment, PathOf(bench.package),
                  {"--events", "--after-box", "--port", port, "--record", bench.records});
    // The run is stopped once it has said three times that the box still answers. (The box's
    // log names a greeting as the box takes it, before its answer has left: stopping the run on
    // that line would cut off the answer that the run was about to report.)
    std::vector<std::string> events;
    const auto waitings = [&] {
        return std::count(events.begin(), events.end(), R"({"waiting":true})");
    };
    QElapsedTimer clock;
    clock.start();
    while (waitings() < 3 && clock.elapsed() < 20000 && run.state() != QProcess::NotRunning) {
        const QByteArray line = ReadLine(run, 200);
        if (!line.isEmpty()) {
            events.push_back(line.toStdString());
        }
    }
    ASSERT_GE(waitings(), 3) << "the run did not say that the box still answers\n"
                             << sim.Problems();
    run.terminate();
    ASSERT_TRUE(run.waitForFinished(10000));
    EXPECT_EQ(run.exitCode(), 143);
    for (std::string& text : TranscriptOf(run)) {
        events.push_back(std::move(text));
    }
    for (const std::string& text : events) {
        EXPECT_EQ(text.find("machine check"), std::string::npos) << "a box was checked";
    }
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find(R"("outcome":"interrupted")"), std::string::npos) << events.back();
    EXPECT_TRUE(RecordLines(bench.records).empty()) << "a run without a box was recorded";
    // The box saw greetings alone: it never got a start word.
    EXPECT_EQ(sim.Problems().find("block count"), std::string::npos);
}
