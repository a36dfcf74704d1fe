// The station without a window (--station --no-window): boxes on many ports at once, box after
// box on one port, faults beside good boxes, signals, folders whose names are not UTF-8.

#include <gtest/gtest.h>

#include <QRegularExpression>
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

// Eight boxes on eight ports at once: five good ones, one refused, one that falls silent in the
// transfer, and one whose line goes away mid-transfer. The good boxes each get the image byte
// for byte; every box has its line, its record, and its count in the summary.
TEST(Station, EightPortsAtOnceAndAFaultyBoxStopsNoOther) {
    Bench bench(20);
    struct Port {
        QStringList options;
        std::string outcome;  // as the station's line starts
        support::StbSim sim;
        QString device;
    };
    Port ports[8];
    for (int i = 0; i < 5; ++i) {
        ports[i].outcome = "upgraded";
    }
    ports[5].options = {"--sw-version", "01.07"};
    ports[5].outcome = "refused: This STB software version is higher !!";
    ports[6].options = {"--silent-from-block", "4"};
    ports[6].outcome = "failed: DownLoad Fail !!";
    // Slow answers, so that the transfer is still going when its line goes.
    ports[7].options = {"--reply-delay-ms", "80"};
    ports[7].outcome = "failed: DownLoad Fail !!";
    QStringList args{"--boxes", "8", "--record", bench.records};
    for (int i = 0; i < 8; ++i) {
        ports[i].device = StayingBox(ports[i].sim, bench.Received(i), ports[i].options);
        ASSERT_TRUE(ports[i].device.startsWith("/dev/")) << ports[i].sim.Problems();
    }
    // The line that goes away is reached through a link, which is pointed nowhere first.
    const QString lost = bench.home.filePath("lost-port");
    Repoint(lost, ports[7].device);
    ports[7].device = lost;
    for (int i = 0; i < 8; ++i) {
        args << "--port" << ports[i].device;
    }
    StationRun station;
    station.Start(bench.environment, PathOf(bench.package), args);

    ASSERT_TRUE(WaitForText(ports[7].sim, "block count", 20000)) << ports[7].sim.Problems();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Repoint(lost, bench.home.filePath("nothing"));
    ports[7].sim.Process().Signal(SIGKILL);

    EXPECT_TRUE(station.AwaitBoxes(8, 60000));
    EXPECT_EQ(station.Finish(20000), 1) << "a refused or failed box makes the status 1";
    ASSERT_EQ(station.boxes.size(), 8u) << station.process.readAllStandardError().toStdString();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        EXPECT_TRUE(station.OutcomeOn(ports[i].device).starts_with(ports[i].outcome))
            << station.OutcomeOn(ports[i].device);
        if (i < 5) {
            EndBox(ports[i].sim);
            EXPECT_TRUE(ReadFile(bench.Received(i)) == SentPart(bench.image))
                << "the box did not get the image whole";
        }
    }
    EXPECT_EQ(station.summary.at(0),
              "station: 8 boxes: 5 upgraded, 0 already current, 1 refused, 2 failed, "
              "0 interrupted");
    EXPECT_EQ(station.summary.size(), 9u) << "a line for all, then one per port";

    const std::vector<QJsonObject> lines = RecordLines(bench.records);
    const auto records = BoxRecords(lines);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        ASSERT_EQ(records.count(ports[i].device), 1u);
        ASSERT_EQ(records.at(ports[i].device).size(), 1u) << "one record per box";
        const QJsonObject record = records.at(ports[i].device).front();
        EXPECT_EQ(record["outcome"].toString(), i < 5 ? "upgraded" : i == 5 ? "refused" : "failed");
        EXPECT_FALSE(record.contains("alreadyCurrent")) << "only a box with nothing to do is";
        if (i >= 6) {
            EXPECT_GT(record["blocksSent"].toInt(), 0) << "the box failed before its transfer";
            EXPECT_LT(record["blocksSent"].toInt(), 20) << "the box failed after its transfer";
        }
    }
    const QJsonObject summary = SummaryRecord(lines);
    EXPECT_EQ(summary["total"].toObject()["upgraded"].toInt(), 5);
    EXPECT_EQ(summary["total"].toObject()["failed"].toInt(), 2);
    EXPECT_EQ(summary["ports"].toObject().size(), 8);
}

// A port that does not open, beside a good box: the good box is upgraded, and standard error says
// once why the other port takes no boxes, however often it is tried again.
TEST(Station, APortThatDoesNotOpenIsNamedOnceOnStandardError) {
    Bench bench(8);
    support::StbSim sim;
    const QString device = StayingBox(sim, bench.Received(0));
    ASSERT_TRUE(device.startsWith("/dev/")) << sim.Problems();
    const QString missing = bench.home.filePath("no-such-port");
    StationRun station;
    station.Start(bench.environment, PathOf(bench.package), {"--port", missing, "--port", device});
    EXPECT_TRUE(station.AwaitBoxes(1, 30000));
    // The missing port is tried again each second meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    station.process.terminate();
    EXPECT_EQ(station.Finish(20000), 0) << "the one box was upgraded";
    EXPECT_EQ(station.OutcomeOn(device).substr(0, 8), "upgraded");
    EndBox(sim);
    EXPECT_TRUE(ReadFile(bench.Received(0)) == SentPart(bench.image));
    const QString errors = QString::fromLocal8Bit(station.process.readAllStandardError());
    const QString line = QString("stb-downloader: cannot open %1: ").arg(missing);
    EXPECT_EQ(errors.count(line), 1) << errors.toStdString();
}

// Boxes following one another on one port, given by a link that is pointed at each new box's
// line: two boxes are upgraded, and the first of them, switched off and on (it now runs the
// package's software), is refused as already current. Already current counts as good.
TEST(Station, BoxAfterBoxOnOnePort) {
    Bench bench(12);
    const QString port = bench.home.filePath("port");
    support::StbSim boxes[3];
    // A box just switched on misses its first greeting while it boots.
    const QStringList options[3] = {
        {}, {"--ignore-greetings", "1"}, {"--ignore-greetings", "1", "--sw-version", "01.06"}};
    const QString first = StayingBox(boxes[0], bench.Received(0), options[0]);
    ASSERT_TRUE(first.startsWith("/dev/")) << boxes[0].Problems();
    Repoint(port, first);

    StationRun station;
    station.Start(bench.environment, PathOf(bench.package),
                  {"--port", port, "--boxes", "3", "--record", bench.records});
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        ASSERT_TRUE(station.AwaitBoxes(i + 1, 30000))
            << station.process.readAllStandardError().toStdString() << boxes[i].Problems();
        if (i == 2) {
            break;
        }
        // The technician takes the box away (its line goes with it), then connects the next.
        Repoint(port, bench.home.filePath("nothing"));
        EndBox(boxes[i]);
        const QString next =
            StayingBox(boxes[i + 1], bench.Received(static_cast<int>(i) + 1), options[i + 1]);
        ASSERT_TRUE(next.startsWith("/dev/"));
        Repoint(port, next);
    }
    EXPECT_EQ(station.Finish(20000), 0);
    ASSERT_EQ(station.boxes.size(), 3u);
    EXPECT_EQ(station.boxes[0].outcome, "upgraded");
    EXPECT_EQ(station.boxes[1].outcome, "upgraded");
    EXPECT_EQ(station.boxes[2].outcome, "already current");
    EXPECT_EQ(station.boxes[2].box, "NLX-1000 hw 01.02 sw 01.06 oui 001A2B");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ReadFile(bench.Received(i)) == SentPart(bench.image)) << "box " << i;
    }
    const std::vector<QJsonObject> lines = RecordLines(bench.records);
    ASSERT_EQ(lines.size(), 4u) << "three boxes and the summary";
    EXPECT_EQ(lines[2]["notice"].toString(), "This STB software version is final !!");
    // Refused as it always was, for whatever reads the record today; already current besides.
    EXPECT_EQ(lines[2]["outcome"].toString(), "refused");
    EXPECT_EQ(lines[2]["alreadyCurrent"], QJsonValue(true));
    EXPECT_FALSE(lines[0].contains("alreadyCurrent"));
    EXPECT_EQ(SummaryRecord(lines)["total"].toObject()["alreadyCurrent"].toInt(), 1);
}

// A refused box left connected goes on answering the greeting: it is not counted again. A signal
// ends the station; the box in progress on the other port ends through its interrupted path,
// with its line and its record, and the status is 1.
TEST(Station, ABoxLeftConnectedCountsOnceAndASignalInterruptsTheBoxInProgress) {
    Bench bench(80);
    support::StbSim refused;
    support::ChildProcess::Setup setup;
    setup.stderrPath = bench.home.filePath("refused.log").toStdString();
    const QString left = QString::fromStdString(
        refused.Start(STB_SIM_PROGRAM, {"--fast", "--sw-version", "01.07"}, setup));
    ASSERT_TRUE(left.startsWith("/dev/"));
    support::StbSim slow;
    const QString busy = StayingBox(slow, bench.Received(0), {"--reply-delay-ms", "100"});
    ASSERT_TRUE(busy.startsWith("/dev/"));

    StationRun station;
    station.Start(bench.environment, PathOf(bench.package),
                  {"--port", left, "--port", busy, "--record", bench.records});
    ASSERT_TRUE(station.AwaitBoxes(1, 20000));
    EXPECT_EQ(station.boxes[0].port, left.toStdString());
    // The next run greets the box that is still there, which answers, more than once.
    ASSERT_TRUE(WaitForText(refused, "greeting 4 answered", 10000)) << refused.Problems();
    EXPECT_FALSE(station.AwaitBoxes(2, 200)) << "the box left connected was counted again";
    ASSERT_TRUE(slow.Problems().find("all 80 blocks received") == std::string::npos)
        << "the transfer is over before the signal";

    station.process.terminate();  // SIGTERM
    const int status = station.Finish(15000);
    EXPECT_EQ(status, 1);
    ASSERT_EQ(station.boxes.size(), 2u);
    EXPECT_EQ(station.OutcomeOn(busy), "interrupted");
    EXPECT_EQ(station.summary.at(0),
              "station: 2 boxes: 0 upgraded, 0 already current, 1 refused, 0 failed, "
              "1 interrupted");
    const auto records = BoxRecords(RecordLines(bench.records));
    ASSERT_EQ(records.count(busy), 1u);
    EXPECT_EQ(records.at(busy).front()["outcome"].toString(), "interrupted");
    EXPECT_EQ(records.at(busy).front()["signal"].toString(), "SIGTERM");
    EXPECT_EQ(records.at(busy).front()["stage"].toString(), "transfer");
    ASSERT_EQ(records.count(left), 1u) << "the box left connected has one record";
    // The interrupted run let its port go: a new run opens it at once.
    Child again;
    StartHeadless(again, bench.environment, PathOf(bench.package), {"--port", busy});
    ASSERT_TRUE(again.waitForStarted());
    EXPECT_NE(ReadLine(again, 5000), "notice: Error: could not connect.  Check COM port settings");
}

// A port that another program has (here a single run, which refuses the box on it) may have a
// box on it that is still connected once that program lets the port go: the station waits for
// that box to go, as after a box of its own, and does not count it again.
TEST(Station, APortInUseByAnotherProgramIsWaitedForAsAfterItsOwnBox) {
    Bench bench(6);
    support::StbSim sim;
    // The box boots through the other program's first greetings, so that the station finds the
    // port taken; it runs a newer software, and answers greetings after its refusal.
    const QString port =
        StayingBox(sim, bench.Received(0), {"--sw-version", "01.07", "--ignore-greetings", "3"});
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
    Child single;
    StartHeadless(single, bench.environment, PathOf(bench.package), {"--port", port});
    ASSERT_TRUE(WaitForText(sim, "greeting 1 not answered", 10000)) << sim.Problems();
    StationRun station;
    station.Start(bench.environment, PathOf(bench.package), {"--port", port});
    ASSERT_TRUE(single.waitForFinished(30000));
    EXPECT_EQ(single.exitCode(), 1) << "the other program refused the box";
    // The station's runs open the port once it is free, and find the box still there.
    ASSERT_TRUE(WaitForText(sim, "greeting 6 answered", 10000)) << sim.Problems();
    EXPECT_FALSE(station.AwaitBoxes(1, 1500))
        << "the box was counted again: " << station.OutcomeOn(port);
    station.process.terminate();
    EXPECT_EQ(station.Finish(15000), 0);
    EXPECT_TRUE(station.boxes.empty());
    EndBox(sim);
}

// The station's standard output stopped (a terminal stopped with Ctrl-S) holds up no port: a box
// on another port is upgraded meanwhile, though its run has far more to tell than a pipe holds;
// once the terminal goes on, it gets every line.
TEST(Station, AStoppedOutputHoldsUpNoPort) {
    // Enough blocks that a run's events overflow a pipe that nobody reads.
    Bench bench(2500);
    support::StbSim quick;
    support::StbSim slow;
    const QString first = StayingBox(quick, bench.Received(0));
    const QString second = StayingBox(slow, bench.Received(1), {"--reply-delay-ms", "1"});
    ASSERT_TRUE(first.startsWith("/dev/") && second.startsWith("/dev/"));
    PseudoTerminal terminal;
    const int tty = ::open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    ASSERT_EQ(::tcflow(tty, TCOOFF), 0);
    StationRun station;
    station.process.setStandardOutputFile(QString::fromStdString(terminal.SlavePath()));
    station.Start(bench.environment, PathOf(bench.package),
                  {"--port", first, "--port", second, "--boxes", "2", "--record", bench.records});
    QElapsedTimer clock;
    clock.start();
    while (BoxRecords(RecordLines(bench.records)).size() < 2 && clock.elapsed() < 60000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto records = BoxRecords(RecordLines(bench.records));
    EXPECT_EQ(records.size(), 2u) << "a box was held up by the stopped output";
    for (const auto& [port, lines] : records) {
        EXPECT_EQ(lines.front()["outcome"].toString(), "upgraded") << port.toStdString();
    }
    ASSERT_EQ(::tcflow(tty, TCOON), 0);
    EXPECT_EQ(station.Finish(30000), 0);
    const std::string shown = terminal.Read(1 << 16, std::chrono::milliseconds(2000));
    EXPECT_NE(shown.find(first.toStdString() + "  NLX-1000"), std::string::npos) << shown;
    EXPECT_NE(shown.find(second.toStdString() + "  NLX-1000"), std::string::npos) << shown;
    EXPECT_NE(shown.find("station: 2 boxes: 2 upgraded"), std::string::npos) << shown;
    ::close(tty);
    EndBox(quick);
    EndBox(slow);
}

// The station with its window ends on a signal too, once its runs have: the window does not hold
// the program open.
TEST(Station, WithItsWindowASignalEndsIt) {
    Bench bench(4);
    QProcessEnvironment environment = QuietEnvironment(bench.home.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    Child station;
    station.setProcessEnvironment(environment);
    station.start(
        STB_DOWNLOADER_PROGRAM,
        {"--station", "--port", bench.home.filePath("no-such-port"), PathOf(bench.package)});
    ASSERT_TRUE(station.waitForStarted());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    station.terminate();
    ASSERT_TRUE(station.waitForFinished(10000)) << "the station did not end";
    EXPECT_EQ(station.exitCode(), 0) << "no box, so none failed";
    EXPECT_TRUE(station.readAllStandardOutput().startsWith("station: 0 boxes: "));
}

// A package folder whose name is not UTF-8, the station's current folder or given as FOLDER, and
// a record in it: the runs start in it, its box is upgraded, and the box and the summary are
// recorded.
TEST(Station, AFolderWhoseNameIsNotUtf8StartsItsRuns) {
    namespace fs = std::filesystem;
    QTemporaryDir home;
    const fs::path base = fs::canonical(home.path().toStdString());
    const fs::path folder = base / "bench\xff";
    ASSERT_TRUE(fs::create_directory(folder));
    const QByteArray image = PatternedImage(HeadArea + 3 * BlockSize);
    for (const auto& [name, bytes] :
         {std::pair{"install.inc", Descriptor(6)}, {"rom.bin", image}}) {
        std::ofstream(folder / name, std::ios::binary).write(bytes.constData(), bytes.size());
    }
    const struct {
        const char* name;
        bool asArgument;
        // As given: relative to the station's current folder, or absolute.
        fs::path record;
    } rows[] = {
        {"started in the folder", false, "in.jsonl"},
        {"given the folder, and a record in it", true, folder / "given.jsonl"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::StbSim sim;
        const QString port = StayingBox(sim, home.filePath("received.bin"));
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
        support::ChildProcess::Setup setup;
        setup.workDir = (row.asArgument ? base : folder).string();
        setup.stderrPath = home.filePath("stderr").toStdString();
        const std::string homeText = home.path().toStdString();
        setup.environment = {"QT_QPA_PLATFORM=xcb",
                             "DISPLAY=", "XDG_CONFIG_HOME=" + homeText + "/config",
                             "XDG_CONFIG_DIRS=" + homeText + "/xdg", "XDG_RUNTIME_DIR=" + homeText};
        std::vector<std::string> args{
            STB_DOWNLOADER_PROGRAM, "--station", "--no-window", "--port",
            port.toStdString(),     "--boxes",   "1",           "--record",
            row.record.string()};
        if (row.asArgument) {
            args.push_back(folder.string());
        }
        support::ChildProcess station(args, setup);
        ASSERT_GT(station.Pid(), 0);
        std::vector<std::string> lines;
        while (const std::optional<std::string> line = station.ReadLine(std::chrono::seconds(30))) {
            lines.push_back(*line);
        }
        EXPECT_EQ(station.Wait(), 0)
            << ReadFile(QString::fromStdString(setup.stderrPath)).toStdString();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("  upgraded  "), std::string::npos) << lines.front();
        EndBox(sim);
        EXPECT_TRUE(ReadFile(home.filePath("received.bin")) == SentPart(image));
        const fs::path written = row.record.is_absolute() ? row.record : folder / row.record;
        std::ifstream in(written, std::ios::binary);
        std::vector<QJsonObject> records;
        for (std::string line; std::getline(in, line);) {
            records.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        }
        ASSERT_EQ(records.size(), 2u) << "the box and the summary, at " << written;
        EXPECT_EQ(records[0]["outcome"].toString(), "upgraded");
        EXPECT_TRUE(records[1].contains("station"));
    }
    // A name that is not text is beyond QTemporaryDir.
    fs::remove_all(folder);
}

// A station whose runs cannot start (here: its program removed once it has started) says why
// once on standard error and ends with status 1, in place of trying again every second.
TEST(Station, AStationThatCannotStartItsRunsSaysWhyOnceAndEnds) {
    Bench bench(2);
    const QString program = bench.home.filePath("stb-downloader");
    ASSERT_TRUE(QFile::copy(STB_DOWNLOADER_PROGRAM, program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    Child station;
    station.setProcessEnvironment(bench.environment);
    station.setWorkingDirectory(PathOf(bench.package));
    // A port that does not open: the first run ends at once, and the next is started a second
    // later, from the program that is gone by then.
    station.start(program, {"--station", "--no-window", "--port", bench.home.filePath("none")});
    QByteArray errors;
    QElapsedTimer clock;
    clock.start();
    while (!errors.contains("cannot open") && clock.elapsed() < 10000) {
        station.waitForReadyRead(100);
        errors += station.readAllStandardError();
    }
    ASSERT_TRUE(errors.contains("cannot open")) << "the first run did not end";
    ASSERT_TRUE(QFile::remove(program));
    ASSERT_TRUE(station.waitForFinished(15000)) << "the station went on trying";
    EXPECT_EQ(station.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(station.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(errors + station.readAllStandardError());
    EXPECT_EQ(said.count("cannot start " + program), 1) << said.toStdString();
    EXPECT_EQ(said.count("stb-downloader: the station cannot start its runs: cannot start " +
                         program + ": "),
              1)
        << said.toStdString();
}
