// The station's protocol: every kind of event through Encode and Decode, the lines that runs
// wrote before the protocol grew, the station's word, and the command line of a box's run as the
// program's own command line reads it.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <csignal>
#include <set>

#include "app/CommandLine.h"
#include "station/Protocol.h"

namespace {

using namespace station;

// An end record as a run writes it for an already-current box: outcome "refused" together with
// alreadyCurrent true, shared by the round trip and the older-readers test.
const QJsonObject Record =
    QJsonDocument::fromJson(
        R"({"outcome":"refused","notice":"This STB software version is final !!","alreadyCurrent":true,"port":"/dev/pts/3","box":{"model":"NLX-1000"}})")
        .object();

// Encoded text of an event, used only to make failure messages readable.
std::string Printed(const Event& event) {
    return Encode(event).toStdString();
}

TEST(Protocol, EveryKindOfEventComesBackAsItWent) {
    // Some kinds appear more than once: every Stage, every RunOutcome, an empty line, and a port
    // not opened with and without its in-use flag.
    const std::vector<Event> events = {
        LineEvent{"2. Start Software Upgrade"},
        LineEvent{""},
        // Not UTF-8: a model name's bytes as the box sent them.
        LineEvent{QByteArray("  - Model : NLX\xff\xfe\x01", 17)},
        TickEvent{7},
        WaitingEvent{true},
        WaitingEvent{false},
        StageEvent{upgrade::Stage::Starting},
        StageEvent{upgrade::Stage::Greeting},
        StageEvent{upgrade::Stage::MachineCheck},
        StageEvent{upgrade::Stage::Transfer},
        StageEvent{upgrade::Stage::Reports},
        StageEvent{upgrade::Stage::Flash},
        StageEvent{upgrade::Stage::Ended},
        PackageEvent{QJsonObject{{"model", "NLX-1000"}, {"blocks", 1500}}},
        BoxEvent{QJsonObject{{"model", "NLX-1000"}, {"software", "01.05"}}},
        SizeEvent{"( 1024 / 1536000 )"},
        DownloadEvent{42},
        FlashEvent{100},
        PortNotOpenedEvent{"/dev/ttyUSB7", "no such device"},
        PortNotOpenedEvent{"/dev/ttyUSB7",
                           "in use by another program (close it, or choose another port)", true},
        PortLostEvent{"/dev/ttyUSB7", "the device hung up (adapter unplugged?)",
                      "Lost /dev/ttyUSB7: the device hung up (adapter unplugged?)"},
        PackageRefusedEvent{"rom.bin is missing."},
        EndEvent{RunOutcome::Upgraded, 0, QJsonObject{{"outcome", "upgraded"}}},
        EndEvent{RunOutcome::AlreadyCurrent, 1, Record},
        EndEvent{RunOutcome::Refused, 1, QJsonObject{{"outcome", "refused"}}},
        EndEvent{RunOutcome::Failed, 3, {}},
        EndEvent{RunOutcome::Interrupted, 143, QJsonObject{{"outcome", "interrupted"}}},
        EndEvent{RunOutcome::StartUpError, 1, {}},
        EndEvent{RunOutcome::Closed, 1, {}},
        RecordLostEvent{"/srv/records/boxes.jsonl", "File too large"},
    };
    // Collecting each event's variant index lets the last check fail when a kind is added to Event
    // but not to this list.
    std::set<std::size_t> kinds;
    for (const Event& event : events) {
        kinds.insert(event.index());
        const QByteArray line = Encode(event);
        // A trailing newline and no other one keep a stream of events splittable into one event
        // per line.
        ASSERT_TRUE(line.endsWith('\n')) << line.toStdString();
        EXPECT_EQ(line.count('\n'), 1) << "one event, one line: " << line.toStdString();
        const std::optional<Event> back = Decode(line);
        ASSERT_TRUE(back) << line.toStdString();
        // Decode must undo Encode exactly, down to the JSON of package, box and end records.
        EXPECT_EQ(*back, event) << line.toStdString() << " came back as " << Printed(*back);
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Event>) << "a kind of event is left out here";
}

// What a run wrote before the protocol grew is read as it was meant; what a later run adds is
// passed over.
TEST(Protocol, ReadsTodaysLinesAndPassesOverWhatItDoesNotKnow) {
    struct Row {
        const char* line;
        std::optional<Event> event;
    };
    // A line that is not UTF-8 is read from "lineBytes"; the stage word "download check" means
    // Stage::Reports; an end without alreadyCurrent stays a refusal; an unknown field inside a
    // kind's object is passed over, but a second top-level key makes the whole line no event, as
    // do unknown kinds, stage or outcome words, a wrong type, non-JSON, an empty line and a JSON
    // array.
    const Row rows[] = {
        {R"({"line":"  - Pass OUI"})", LineEvent{"  - Pass OUI"}},
        {R"({"lineBytes":"/w=="})", LineEvent{QByteArray("\xff", 1)}},
        {R"({"tick":3})", TickEvent{3}},
        {R"({"waiting":true})", WaitingEvent{true}},
        {R"({"stage":"download check"})", StageEvent{upgrade::Stage::Reports}},
        {R"({"download":55})", DownloadEvent{55}},
        // An end without "alreadyCurrent": a refusal is a refusal.
        {R"({"end":{"outcome":"refused","record":{"notice":"This STB software version is final !!"},"status":1}})",
         EndEvent{RunOutcome::Refused, 1,
                  QJsonObject{{"notice", "This STB software version is final !!"}}}},
        {R"({"end":{"outcome":"start-up error","record":{},"status":1}})",
         EndEvent{RunOutcome::StartUpError, 1, {}}},
        // One object, one kind: fields go inside the kind's object, where one added later is
        // passed over.
        {R"({"tick":4,"runId":"x"})", std::nullopt},
        {R"({"portLost":{"port":"/dev/x","reason":"gone","line":"Lost /dev/x: gone","since":9}})",
         PortLostEvent{"/dev/x", "gone", "Lost /dev/x: gone"}},
        {R"({"runId":{"id":"4f1c"}})", std::nullopt},
        {R"({"stage":"supervisor dance"})", std::nullopt},
        {R"({"end":{"outcome":"exploded","status":1}})", std::nullopt},
        {R"({"tick":"three"})", std::nullopt},
        {"not an event", std::nullopt},
        {"", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<Event> event = Decode(QByteArray(row.line));
        // The failure message dereferences the result, which googletest evaluates only when the
        // expectation fails, that is only when the line was read as an event.
        if (!row.event) {
            EXPECT_FALSE(event) << row.line << " read as " << Printed(*event);
            continue;
        }
        ASSERT_TRUE(event) << row.line;
        EXPECT_EQ(*event, *row.event) << row.line << " read as " << Printed(*event);
    }
}

// An already-current end is written as outcome "refused" with alreadyCurrent true, so a reader
// that knows nothing of alreadyCurrent still counts a refusal; status and record pass through
// unchanged.
TEST(Protocol, AnAlreadyCurrentEndStillSaysRefusedToOlderReaders) {
    const QJsonObject end =
        QJsonDocument::fromJson(Encode(EndEvent{RunOutcome::AlreadyCurrent, 1, Record}))
            .object()
            .value("end")
            .toObject();
    EXPECT_EQ(end.value("outcome").toString(), "refused");
    EXPECT_EQ(end.value("alreadyCurrent"), QJsonValue(true));
    EXPECT_EQ(end.value("status").toInt(), 1);
    EXPECT_EQ(end.value("record").toObject(), Record);
}

TEST(StationWord, OnlyTheSignalsTheStationPassesOnEndARun) {
    struct Row {
        const char* line;
        std::optional<int> signal;
    };
    // Only the exact decimal numbers of SIGTERM, SIGINT and SIGHUP are read; other numbers, zero,
    // a sign, a leading space, trailing text, an empty line or a signal's name give no signal.
    const Row rows[] = {
        {"15", SIGTERM},
        {"2", SIGINT},
        {"1", SIGHUP},
        {"9", std::nullopt},
        {"0", std::nullopt},
        {"1000", std::nullopt},
        {"-15", std::nullopt},
        {"15x", std::nullopt},
        {" 15", std::nullopt},
        {"", std::nullopt},
        {"SIGTERM", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReadStationWord(row.line), row.signal) << '"' << row.line << '"';
    }
    // A word is the number and a newline; the reader takes it with the newline already removed, as
    // the second check shows.
    EXPECT_EQ(StationWord(SIGTERM), "15\n");
    EXPECT_EQ(ReadStationWord(StationWord(SIGINT).substr(0, StationWord(SIGINT).size() - 1)),
              SIGINT);
}

// The station builds a run's command line from the same option names the command line reads.
TEST(RunArguments, TheProgramsCommandLineReadsThemAsTheStationMeantThem) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A folder whose name starts with a dash is still the folder.
    const QString dashed = folder.filePath("-package");
    ASSERT_TRUE(QDir().mkpath(dashed));
    struct Row {
        RunRequest request;
    };
    const Row rows[] = {
        {{"/dev/ttyUSB0", folder.path(), "", false}},
        {{"/dev/serial/by-id/usb-FTDI_A1-if00-port0", dashed, folder.filePath("records.jsonl"),
          true}},
    };
    for (const Row& row : rows) {
        // The first element stands for the program's own name, as in argv.
        std::vector<std::filesystem::path> arguments{"stb-downloader"};
        for (const QString& argument : RunArguments(row.request)) {
            arguments.emplace_back(argument.toStdString());
        }
        const CommandLine line = ReadCommandLine(arguments);
        ASSERT_FALSE(line.EndNow) << line.EndNow->Text.toStdString();
        // Every run the station starts has no window, writes events and is not itself a station.
        EXPECT_TRUE(line.NoWindow);
        EXPECT_TRUE(line.Events);
        EXPECT_FALSE(line.Station);
        EXPECT_EQ(line.AfterBox, row.request.afterBox);
        EXPECT_EQ(line.Port, row.request.port);
        ASSERT_TRUE(line.Folder);
        // Both sides are made canonical because the folder may come back spelt differently but
        // naming the same place.
        EXPECT_EQ(std::filesystem::weakly_canonical(*line.Folder),
                  std::filesystem::weakly_canonical(row.request.folder.toStdString()));
        // An empty record path adds no record option, so RecordFile stays unset.
        if (row.request.record.isEmpty()) {
            EXPECT_FALSE(line.RecordFile);
        } else {
            EXPECT_EQ(line.RecordFile, std::filesystem::path(row.request.record.toStdString()));
        }
    }
}

}  // namespace
