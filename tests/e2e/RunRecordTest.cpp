// The run record (--record FILE) of the real program: names that are not UTF-8, a record that
// cannot be written after the run, and record files that are refused at start-up.

#include <gtest/gtest.h>

#include <QStringDecoder>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "E2eRig.h"
#include "tests/support/ChildProcess.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteBytes(const fs::path& file, const QByteArray& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
    return static_cast<bool>(out);
}

bool IsUtf8(const std::string& bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString text = utf8(QByteArrayView(bytes.data(), bytes.size()));
    return !utf8.hasError();
}

// The program's own lines on standard error, without Qt's words about the environment.
std::string ProgramProblems(const QByteArray& standardError) {
    std::string lines;
    for (const QByteArray& line : standardError.split('\n')) {
        if (line.startsWith("stb-downloader:")) {
            lines += line.toStdString() + '\n';
        }
    }
    return lines;
}

}  // namespace

// On Linux a name is bytes, which need not be UTF-8. A package folder and a record file so named
// are used as they are, with the window or without, after an upgrade, a start-up error or a
// signal, the folder as the current folder or given as FOLDER; the record tells the folder's bytes
// in UTF-8 text, a stray byte as \x and two hex digits.
TEST(Headless, NamesThatAreNotUtf8AreTakenAsTheyAre) {
    QTemporaryDir home;
    const fs::path base = fs::canonical(home.path().toStdString());
    const fs::path folder = base /
                            "bad\xff"
                            "name";
    const fs::path records = base /
                             "rec\xfe"
                             "ords";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_TRUE(fs::create_directory(records));
    const QString folderText = QString::fromStdString(base.string()) + "/bad\\xffname";

    struct Row {
        const char* name;
        bool package;
        bool window;
        // Given as FOLDER to a run started elsewhere, in place of being the current folder.
        bool asArgument;
        // As given on the command line, and where it must be written.
        fs::path record;
        fs::path written;
        int status;
        const char* outcome;
    };
    const Row rows[] = {
        {"an upgrade in the folder", true, false, false, "rec.jsonl", folder / "rec.jsonl", 0,
         "upgraded"},
        {"an upgrade of the folder given as FOLDER", true, false, true, "given.jsonl",
         base / "given.jsonl", 0, "upgraded"},
        {"a start-up error, recorded under a name that is not UTF-8", false, false, false,
         records / "runs\xff.jsonl", records / "runs\xff.jsonl", 1, "start-up error"},
        {"the window after its error box, ended by SIGTERM", false, true, false,
         records / "window.jsonl", records / "window.jsonl", 128 + SIGTERM, "interrupted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder / "install.inc");
        fs::remove(folder / "rom.bin");
        if (row.package) {
            ASSERT_TRUE(WriteBytes(folder / "install.inc", Descriptor(6)));
            ASSERT_TRUE(WriteBytes(folder / "rom.bin", PatternedImage(HeadArea + 3 * BlockSize)));
        }
        support::StbSim sim;
        PseudoTerminal silent;
        const QString port =
            row.package ? StartBox(sim, home.filePath("received.bin")) : PathOf(silent);
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

        support::ChildProcess::Setup setup;
        setup.workDir = row.asArgument ? base.string() : folder.string();
        setup.stderrPath = home.filePath("stderr").toStdString();
        const std::string homeText = home.path().toStdString();
        setup.environment = {"QT_QPA_PLATFORM=" + std::string(row.window ? "offscreen" : "xcb"),
                             "DISPLAY=", "XDG_CONFIG_HOME=" + homeText + "/config",
                             "XDG_CONFIG_DIRS=" + homeText + "/xdg", "XDG_RUNTIME_DIR=" + homeText};
        std::vector<std::string> args{STB_DOWNLOADER_PROGRAM, "--port", port.toStdString(),
                                      "--record", row.record.string()};
        if (!row.window) {
            args.emplace_back("--no-window");
        }
        if (row.asArgument) {
            args.push_back(folder.string());
        }
        support::ChildProcess downloader(args, setup);
        ASSERT_GT(downloader.Pid(), 0);
        std::vector<std::string> transcript;
        while (const std::optional<std::string> line =
                   downloader.ReadLine(std::chrono::seconds(20))) {
            transcript.push_back(*line);
            if (row.window && *line == "error: File not found.") {
                downloader.Signal(SIGTERM);
            }
        }
        EXPECT_EQ(downloader.Wait(), row.status) << Contents(setup.stderrPath);
        ASSERT_FALSE(transcript.empty());
        if (row.package) {
            EXPECT_EQ(transcript, UpgradeTranscript(6));
        }

        const std::string written = Contents(row.written);
        EXPECT_TRUE(IsUtf8(written)) << written;
        ASSERT_TRUE(written.ends_with('\n')) << "no whole record line at " << row.written;
        ASSERT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
        QJsonParseError error{};
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(written), &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << written;
        EXPECT_EQ(record["outcome"].toString(), row.outcome);
        EXPECT_EQ(record["package"].toObject()["folder"].toString(), folderText);
    }
}

// A record that cannot be written when the run ends (a full disk; here a file size limit that
// leaves room for a part of the line, or for none of it) is told on standard error and in the
// exit status: 3 in place of the verdict's 0 or 1, while a signal's status stands. The record file
// keeps its earlier lines whole, with no part of the lost one.
TEST(Headless, ARecordThatCannotBeWrittenIsToldInTheExitStatus) {
    QTemporaryDir home;
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 3 * BlockSize));
    // A line of a record's usual length: the limit leaves room for the port's lock file too.
    const QByteArray earlier = R"({"outcome":"upgraded","package":{"folder":"/srv/)" +
                               QByteArray(400, 'p') + R"("},"port":"/dev/ttyUSB9"})" + '\n';
    struct Row {
        const char* name;
        // The box's options; none: no box answers, and SIGTERM ends the run.
        std::optional<QStringList> box;
        rlim_t room;
        int status;
        std::string lastLine;
    };
    const Row rows[] = {
        {"an upgrade", QStringList{}, 20, 3, "notice: Software Upgrade OK !!!!"},
        {"a refused box", QStringList{"--sw-version", "1.06"}, 0, 3,
         "notice: This STB software version is final !!"},
        {"a signal before a box answered", std::nullopt, 20, 128 + SIGTERM,
         "Interrupted by SIGTERM before a box answered"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString records = home.filePath("runs.jsonl");
        ASSERT_TRUE(WriteBytes(records.toStdString(), earlier));
        support::StbSim sim;
        PseudoTerminal silent;
        const QString port =
            row.box ? StartBox(sim, home.filePath("received.bin"), *row.box) : PathOf(silent);
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();

        Child downloader;
        const rlim_t limit = static_cast<rlim_t>(earlier.size()) + row.room;
        downloader.setChildProcessModifier([limit] {
            rlimit fileSize{};
            ::getrlimit(RLIMIT_FSIZE, &fileSize);
            fileSize.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        });
        StartHeadless(downloader, HeadlessEnvironment(home.path()), PathOf(package),
                      {"--port", port, "--record", records});
        if (!row.box) {
            EXPECT_FALSE(downloader.waitForFinished(1500)) << "the run did not wait for a box";
            downloader.terminate();
        }
        ASSERT_TRUE(downloader.waitForFinished(30000)) << "the run did not end";
        EXPECT_EQ(downloader.exitStatus(), QProcess::NormalExit) << "killed instead of ended";
        EXPECT_EQ(downloader.exitCode(), row.status);
        const std::vector<std::string> transcript = TranscriptOf(downloader);
        ASSERT_FALSE(transcript.empty());
        EXPECT_EQ(transcript.back().rfind(row.lastLine, 0), 0u) << transcript.back();
        EXPECT_EQ(ProgramProblems(downloader.readAllStandardError()),
                  "stb-downloader: the run record " + records.toStdString() +
                      " was not written: File too large\n");
        EXPECT_EQ(ReadFile(records).toStdString(), earlier.toStdString())
            << "a part of the lost line stayed";
    }
}

// A record file must be a regular file of its own. The package's install.inc or rom.bin, under
// whatever name, a named pipe (even one with a reader), a device or a folder is refused at
// start-up with status 2, before the port is opened, and left as it was; a name with a control
// character is shown as the transcript shows one.
TEST(Headless, ARecordThatIsNotAFileOfItsOwnIsRefused) {
    QTemporaryDir home;
    support::PackageFolder package;
    WritePackage(package);
    support::PackageFolder noImage;
    ASSERT_TRUE(noImage.WriteDescriptor(support::DemoDescriptor));
    const QString link = home.filePath("runs.jsonl");
    ASSERT_EQ(::symlink((package.Path() / "install.inc").c_str(), link.toLocal8Bit().constData()),
              0);
    const QString pipe = home.filePath("pipe.jsonl");
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    // A reader that never reads: a run that wrote its record into the pipe would be held.
    const int reader = ::open(pipe.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QString controlled = home.filePath("no\x1b[31mfolder/runs.jsonl");
    PseudoTerminal port;
    ASSERT_FALSE(PathOf(port).isEmpty());

    struct Row {
        const char* name;
        QString folder;
        QString record;
        std::string problem;
    };
    const Row rows[] = {
        {"the image", PathOf(package), "rom.bin",
         "the run record rom.bin is the package's own rom.bin: choose another file"},
        {"the image of a package that has none yet", PathOf(noImage), "./rom.bin",
         "the run record ./rom.bin is the package's own rom.bin: choose another file"},
        {"a link to the descriptor", PathOf(package), link,
         "the run record " + link.toStdString() +
             " is the package's own install.inc: choose another file"},
        {"a named pipe with a reader", PathOf(package), pipe,
         "the run record " + pipe.toStdString() + " is not a regular file: it is a named pipe"},
        {"a device", PathOf(package), "/dev/null",
         "the run record /dev/null is not a regular file: it is a device"},
        {"a folder", PathOf(package), home.path(),
         "the run record " + home.path().toStdString() + " is not a regular file: it is a folder"},
        {"a name with a control character", PathOf(package), controlled,
         "cannot write the run record " + home.path().toStdString() +
             "/no\\x1b[31mfolder/runs.jsonl: No such file or directory"},
    };
    const std::string descriptor = Contents(package.Path() / "install.inc");
    const std::string image = Contents(package.Path() / "rom.bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Child downloader;
        StartHeadless(downloader, HeadlessEnvironment(home.path()), row.folder,
                      {"--port", PathOf(port), "--record", row.record});
        ASSERT_TRUE(downloader.waitForFinished(10000)) << "the run went on";
        EXPECT_EQ(downloader.exitCode(), 2);
        EXPECT_EQ(TranscriptOf(downloader), std::vector<std::string>{});
        EXPECT_EQ(ProgramProblems(downloader.readAllStandardError()),
                  "stb-downloader: " + row.problem + "\n");
    }
    EXPECT_EQ(Contents(package.Path() / "install.inc"), descriptor);
    EXPECT_EQ(Contents(package.Path() / "rom.bin"), image);
    EXPECT_FALSE(fs::exists(noImage.Path() / "rom.bin")) << "the refused record was left behind";
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe got a record";
    ::close(reader);
    ::fcntl(port.Master(), F_SETFL, ::fcntl(port.Master(), F_GETFL) | O_NONBLOCK);
    EXPECT_LE(::read(port.Master(), &byte, 1), 0) << "bytes reached the port";
}

// The record file as the run finds it when it writes its line: held locked by another writer
// (who has written half a line) for as long as the run goes, removed after the run opened it, or
// replaced by a folder. A held lock is waited for within its bound and never taken: the run then
// says so and ends with status 3, the holder's half line untouched; a removed file is made
// afresh with the run's line; a folder is written nothing, and the run ends with status 3.
TEST(Headless, TheRecordFileIsWrittenOnlyWhereNoOneElseIsWriting) {
    QTemporaryDir home;
    support::PackageFolder package;
    WriteFile(package, "install.inc", Descriptor(6));
    WriteFile(package, "rom.bin", PatternedImage(HeadArea + 3 * BlockSize));
    const std::string half = "{\"holder\":";
    enum class Change { HoldLock, Remove, Folder };
    struct Row {
        const char* name;
        Change change;
        int status;
        // What standard error says after "the run record FILE was not written: ", if anything.
        std::string problem;
    };
    const Row rows[] = {
        {"its lock held by another writer", Change::HoldLock, 3,
         "another writer has held its lock for 10 s; the line was not written beside that "
         "writer's"},
        {"removed during the run", Change::Remove, 0, ""},
        {"replaced by a folder during the run", Change::Folder, 3,
         "its name now stands for a folder, no longer for the file that was opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString records = home.filePath(QString("runs-%1.jsonl").arg(int(row.change)));
        ASSERT_TRUE(WriteBytes(records.toStdString(), QByteArray::fromStdString(half)));
        int holder = -1;
        if (row.change == Change::HoldLock) {
            holder = ::open(records.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        }
        support::StbSim sim;
        const QString port = StartBox(sim, home.filePath("received.bin"));
        ASSERT_TRUE(port.startsWith("/dev/")) << sim.Problems();
        Child downloader;
        StartHeadless(downloader, HeadlessEnvironment(home.path()), PathOf(package),
                      {"--port", port, "--record", records});
        // The record is open once the run has said its first line.
        ASSERT_FALSE(ReadLine(downloader, 20000).isEmpty()) << "the run said nothing";
        if (row.change == Change::Remove || row.change == Change::Folder) {
            ASSERT_TRUE(fs::remove(records.toStdString()));
        }
        if (row.change == Change::Folder) {
            ASSERT_TRUE(fs::create_directory(records.toStdString()));
        }
        ASSERT_TRUE(downloader.waitForFinished(60000)) << "the run did not end";
        if (holder >= 0) {
            ::close(holder);
        }
        EXPECT_EQ(downloader.exitCode(), row.status);
        EXPECT_EQ(ProgramProblems(downloader.readAllStandardError()),
                  row.problem.empty() ? std::string()
                                      : "stb-downloader: the run record " + records.toStdString() +
                                            " was not written: " + row.problem + "\n");
        switch (row.change) {
            case Change::HoldLock:
                EXPECT_EQ(ReadFile(records).toStdString(), half) << "the holder's line was cut";
                break;
            case Change::Remove: {
                const std::vector<QJsonObject> lines = RecordLines(records);
                ASSERT_EQ(lines.size(), 1u) << "the run's line, in a file of its own";
                EXPECT_EQ(lines[0]["outcome"].toString(), "upgraded");
                break;
            }
            case Change::Folder:
                EXPECT_TRUE(fs::is_empty(records.toStdString())) << "the folder got something";
                break;
        }
    }
}
