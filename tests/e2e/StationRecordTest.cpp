// The station's records: a box's record that could not be written is named, kept and tried
// again, and ends the station with status 3 when it stays lost; a run that dies still gets its
// record line.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <csignal>
#include <fstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "StationRig.h"
#include "tests/support/ChildProcess.h"

using namespace e2e;

// Records the station could not write: each box's run says on its events that its record was
// lost, the station names the box's port on standard error and ends with status 3, as a single
// run does; so too when its own summary cannot be written.
TEST(Station, ALostRecordIsNamedAndEndsTheStationWithStatus3) {
    Bench bench(6);
    // A line of a record's usual length is there; the file size limit leaves no room after it.
    const QByteArray earlier =
        R"({"outcome":"upgraded","port":"/dev/ttyUSB9","package":{"folder":")" +
        QByteArray(400, 'p') + "\"}}\n";
    {
        QFile file(bench.records);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier);
    }
    support::StbSim sims[2];
    QString ports[2];
    for (int i = 0; i < 2; ++i) {
        ports[i] = StayingBox(sims[i], bench.Received(i));
        ASSERT_TRUE(ports[i].startsWith("/dev/")) << sims[i].Problems();
    }
    StationRun station;
    const rlim_t limit = static_cast<rlim_t>(earlier.size());
    station.process.setChildProcessModifier([limit] {
        rlimit fileSize{};
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        fileSize.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
    });
    station.Start(
        bench.environment, PathOf(bench.package),
        {"--port", ports[0], "--port", ports[1], "--boxes", "2", "--record", bench.records});
    EXPECT_EQ(station.Finish(30000), 3);
    ASSERT_EQ(station.boxes.size(), 2u);
    EXPECT_EQ(station.OutcomeOn(ports[0]), "upgraded");
    EXPECT_EQ(station.OutcomeOn(ports[1]), "upgraded");
    const QString errors = QString::fromLocal8Bit(station.process.readAllStandardError());
    for (const QString& port : ports) {
        EXPECT_TRUE(errors.contains(QString("stb-downloader: %1: the run record %2 was not "
                                            "written: File too large\n")
                                        .arg(port, bench.records)))
            << errors.toStdString();
    }
    EXPECT_TRUE(errors.contains("stb-downloader: the station's summary was not recorded: "))
        << errors.toStdString();
    EXPECT_EQ(ReadFile(bench.records), earlier) << "a part of a lost line stayed";
    for (support::StbSim& sim : sims) {
        EndBox(sim);
    }
}

// A box's run that dies (here killed mid-transfer, as the out-of-memory killer would) still gets
// its record line, written by the station: failed, how the run ended, and what the box said it
// is.
TEST(Station, ARunThatDiesGetsItsRecordLine) {
    Bench bench(60);
    support::StbSim sim;
    const QString port = StayingBox(sim, bench.Received(0), {"--reply-delay-ms", "60"});
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
    StationRun station;
    station.Start(bench.environment, PathOf(bench.package),
                  {"--port", port, "--boxes", "1", "--record", bench.records});
    ASSERT_TRUE(WaitForText(sim, "block count", 20000)) << sim.Problems();
    const QString pid = QString::number(station.process.processId());
    QFile children(QString("/proc/%1/task/%1/children").arg(pid));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    const QList<QByteArray> runs = children.readAll().trimmed().split(' ');
    ASSERT_EQ(runs.size(), 1) << "one run for the one port";
    ASSERT_EQ(::kill(runs[0].toInt(), SIGKILL), 0);

    EXPECT_EQ(station.Finish(20000), 1);
    ASSERT_EQ(station.boxes.size(), 1u);
    EXPECT_EQ(station.boxes[0].outcome, "failed: the run ended without its outcome");
    const auto records = BoxRecords(RecordLines(bench.records));
    ASSERT_EQ(records.count(port), 1u);
    ASSERT_EQ(records.at(port).size(), 1u) << "one record for the box";
    const QJsonObject& record = records.at(port).front();
    EXPECT_EQ(record["outcome"].toString(), "failed");
    EXPECT_EQ(record["runEnded"].toObject(),
              (QJsonObject{{"how", "killed"}, {"signal", "SIGKILL"}}));
    EXPECT_EQ(record["box"].toObject()["model"].toString(), "NLX-1000");
    EXPECT_EQ(record["package"].toObject()["software"].toString(), "01.06");
    EXPECT_FALSE(record["start"].toString().isEmpty());
    EXPECT_FALSE(record["end"].toString().isEmpty());
    EndBox(sim);
}

// A record file whose lock another writer holds past the run's patience: the run does not write
// beside that writer and says its record was lost; the station names the box's port, keeps the
// line and, once the lock is let go, writes it while it runs, once. The box's record is then not
// lost, and the station's status says so.
TEST(Station, ALineItsRunCouldNotWriteIsWrittenByTheStationOnceTheLockIsLetGo) {
    Bench bench(6);
    {
        QFile file(bench.records);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const int holder = ::open(bench.records.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    support::StbSim sim;
    const QString port = StayingBox(sim, bench.Received(0));
    ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
    StationRun station;
    station.Start(bench.environment, PathOf(bench.package),
                  {"--port", port, "--record", bench.records});
    // The run waits for the lock as long as it may, then gives its line up to the station.
    ASSERT_TRUE(station.AwaitBoxes(1, 60000));
    EXPECT_EQ(station.OutcomeOn(port), "upgraded");
    EXPECT_TRUE(RecordLines(bench.records).empty()) << "written beside the lock's holder";
    ::flock(holder, LOCK_UN);
    ::close(holder);

    const QString kept =
        QString("stb-downloader: %1: the box's record was written to %2 after all\n")
            .arg(port, bench.records);
    QString errors;
    QElapsedTimer clock;
    clock.start();
    while (!errors.contains(kept) && clock.elapsed() < 15000) {
        station.process.waitForReadyRead(200);
        errors += QString::fromLocal8Bit(station.process.readAllStandardError());
    }
    EXPECT_TRUE(errors.contains(QString("stb-downloader: %1: the run record %2 was not written: ")
                                    .arg(port, bench.records)))
        << errors.toStdString();
    ASSERT_TRUE(errors.contains(kept)) << errors.toStdString();
    station.process.terminate();  // SIGTERM
    EXPECT_EQ(station.Finish(30000), 0) << "a record written after all is not lost";
    const auto records = BoxRecords(RecordLines(bench.records));
    ASSERT_EQ(records.count(port), 1u);
    ASSERT_EQ(records.at(port).size(), 1u);
    EXPECT_EQ(records.at(port)[0]["outcome"].toString(), "upgraded");
    EndBox(sim);
}
