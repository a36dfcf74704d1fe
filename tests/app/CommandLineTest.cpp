// The program's command line as ReadCommandLine reads it: every wrong argument named on one line
// of standard error with status 2, and what a right one asks for. The program's own start, which
// prints the line and ends with its status, is proved by a few runs in tests/e2e.

#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The arguments as the system passes them, the program's name first.
std::vector<std::filesystem::path> Arguments(const QStringList& args) {
    std::vector<std::filesystem::path> arguments{"stb-downloader"};
    for (const QString& arg : args) {
        arguments.emplace_back(arg.toStdString());
    }
    return arguments;
}

// The tests read folder arguments relative to a folder of their own, which holds a package
// folder "package" and a plain file "file", and nothing named like an option.
class InAFolderOfItsOwn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(QDir(folder_.path()).mkdir("package"));
        QFile file(folder_.filePath("file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        before_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path().toStdString());
    }
    void TearDown() override { std::filesystem::current_path(before_); }

    std::filesystem::path Here() const {
        return std::filesystem::canonical(folder_.path().toStdString());
    }

private:
    QTemporaryDir folder_;
    std::filesystem::path before_;
};

using CommandLineWrong = InAFolderOfItsOwn;
using CommandLineRight = InAFolderOfItsOwn;

}  // namespace

TEST_F(CommandLineWrong, EachIsNamedOnOneLineOfStandardError) {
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
        // The one argument that is no option is the package folder, and it must be one.
        {{"install.inc"}, "the package folder 'install.inc' does not exist"},
        {{"--port", "/dev/ttyUSB0", "no-such-folder"},
         "the package folder 'no-such-folder' does not exist"},
        {{"--", "--port"}, "the package folder '--port' does not exist"},
        {{"file"}, "'file' is not a folder"},
        {{""}, "the package folder is an empty text"},
        {{".", ".."}, "unexpected argument '..': give one package folder"},
        {{"--choose-folder", "--no-window"}, "--choose-folder needs the window"},
        {{"--list-ports", "--choose-folder"}, "--list-ports opens no port"},
        {{"--list-ports", "."}, "--list-ports opens no port"},
        {{"--record"}, "missing value after '--record'"},
        {{"--record", ""}, "--record wants a file"},
        {{"--record", "a", "--record", "b"}, "--record is given more than once"},
        {{"--list-ports", "--port", "/dev/ttyUSB0"}, "--list-ports opens no port"},
        {{"--list-ports", "--no-window"}, "--list-ports opens no port"},
        {{"--no-window=1"}, "unexpected value after '--no-window'"},
        {{"--boxes", "3"}, "--boxes is for --station"},
        {{"--station", "--boxes", "0"}, "--boxes wants a whole number"},
        {{"--station", "--boxes", "two"}, "--boxes wants a whole number"},
        {{"--station", "--port", ""}, "--port wants a device"},
        {{"--station", "--port", "/dev/ttyUSB0", "--port", "auto"}, "--port auto is for one run"},
        {{"--station", "--choose-folder"}, "--choose-folder is for one run"},
        {{"--station", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB0", "--port",
          "/dev/ttyUSB1"},
         "--port /dev/ttyUSB1 is given twice"},
        {{"--station", "--no-window", "/nonexistent/folder"},
         "'/nonexistent/folder' does not exist"},
        {{"--station", "--list-ports"}, "--list-ports opens no port"},
        {{"--events"}, "--events and --after-box are for one run with --no-window"},
        {{"--no-window", "--after-box", "--station"}, "are for one run with --no-window"},
        {{"--database", ""}, "--database wants a value"},
        {{"--database", "host=a", "--database", "host=b"}, "--database is given more than once"},
        {{"--database", "host=a password=x"},
         "--database: the database's connection string holds a password"},
        {{"--database", "host=a passwd"},
         "--database: the database's connection string is neither"},
        {{"--station-name", " "}, "--station-name wants a value"},
        {{"--run", "f00"}, "--run wants a UUID"},
        {{"--run", "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6"}, "--run is for a station's run"},
        {{"--no-window", "--events", "--database", "host=a"},
         "--events and --database do not go together"},
        {{"--send-records", "--port", "/dev/ttyUSB0"}, "--send-records runs no upgrade"},
        {{"--send-records", "--station"}, "--send-records runs no upgrade"},
        {{"--send-records", "."}, "--send-records runs no upgrade"},
        {{"--list-ports", "--database", "host=a"}, "--list-ports opens no port"},
    };
    for (const Row& row : table) {
        const std::string what = row.args.join(' ').toStdString();
        const CommandLine line = ReadCommandLine(Arguments(row.args));
        ASSERT_TRUE(line.EndNow) << what;
        EXPECT_TRUE(line.EndNow->OnStandardError) << what;
        EXPECT_EQ(line.EndNow->ExitStatus, 2) << what;
        const QString& message = line.EndNow->Text;
        EXPECT_TRUE(message.startsWith("stb-downloader: ") && message.contains(row.problem) &&
                    message.endsWith("; try stb-downloader --help\n") && message.count('\n') == 1)
            << what << ": " << message.toStdString();
    }
}

// What a right command line asks for, and that nothing of it ends the program.
TEST_F(CommandLineRight, WhatItAsksFor) {
    const std::filesystem::path package = Here() / "package";

    const CommandLine bare = ReadCommandLine(Arguments({}));
    EXPECT_FALSE(bare.EndNow || bare.Port || bare.Folder || bare.RecordFile || bare.NoWindow ||
                 bare.Station || bare.ListPorts || bare.ChooseFolder || bare.Events);

    const CommandLine run = ReadCommandLine(
        Arguments({"--port=/dev/ttyUSB0", "--no-window", "--record", "runs.jsonl", "package"}));
    ASSERT_FALSE(run.EndNow) << run.EndNow->Text.toStdString();
    EXPECT_EQ(run.Port, "/dev/ttyUSB0");
    EXPECT_TRUE(run.NoWindow);
    EXPECT_EQ(run.RecordFile, std::filesystem::path("runs.jsonl"));
    EXPECT_EQ(run.Folder, package) << "a folder argument is made absolute";
    EXPECT_TRUE(run.Ports.isEmpty()) << "one run takes one port";

    // A single dash works as two; "--" ends the options.
    const CommandLine dashes = ReadCommandLine(Arguments({"-port", "COM3", "--", "package"}));
    ASSERT_FALSE(dashes.EndNow) << dashes.EndNow->Text.toStdString();
    EXPECT_EQ(dashes.Port, "COM3");
    EXPECT_EQ(dashes.Folder, package);

    const CommandLine station =
        ReadCommandLine(Arguments({"--station", "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB0",
                                   "--boxes", "4", "--record=all.jsonl", "."}));
    ASSERT_FALSE(station.EndNow) << station.EndNow->Text.toStdString();
    EXPECT_TRUE(station.Station);
    EXPECT_EQ(station.Ports, QStringList({"/dev/ttyUSB1", "/dev/ttyUSB0"})) << "in their order";
    EXPECT_FALSE(station.Port);
    EXPECT_EQ(station.Boxes, 4);
    EXPECT_EQ(station.RecordFile, std::filesystem::path("all.jsonl"));
    EXPECT_EQ(station.Folder, Here());

    const CommandLine stationRun =
        ReadCommandLine(Arguments({"--no-window", "--events", "--after-box"}));
    ASSERT_FALSE(stationRun.EndNow) << stationRun.EndNow->Text.toStdString();
    EXPECT_TRUE(stationRun.Events && stationRun.AfterBox && stationRun.NoWindow);

    EXPECT_TRUE(ReadCommandLine(Arguments({"--list-ports"})).ListPorts);
    EXPECT_TRUE(ReadCommandLine(Arguments({"--choose-folder"})).ChooseFolder);

    // The records in a database: a station's, a station's run's, and their delivery alone.
    const CommandLine records =
        ReadCommandLine(Arguments({"--station", "--database", "host=db.example dbname=workshop",
                                   "--station-name", "bench 7"}));
    ASSERT_FALSE(records.EndNow) << records.EndNow->Text.toStdString();
    EXPECT_EQ(records.Database, "host=db.example dbname=workshop");
    EXPECT_EQ(records.StationName, "bench 7");
    const CommandLine handed = ReadCommandLine(
        Arguments({"--no-window", "--events", "--run", "0F8E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6"}));
    ASSERT_FALSE(handed.EndNow) << handed.EndNow->Text.toStdString();
    EXPECT_EQ(handed.Run, "0F8E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
    // A value is never taken for the folder, as a station writes its run's command line.
    const CommandLine stationsRun = ReadCommandLine(
        Arguments({"--no-window", "--events", "--run", "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6",
                   "--station-name", "bench", "--", "package"}));
    ASSERT_FALSE(stationsRun.EndNow) << stationsRun.EndNow->Text.toStdString();
    EXPECT_EQ(stationsRun.Folder, package);
    const CommandLine oneRun =
        ReadCommandLine(Arguments({"--database", "dbname=w", "--station-name", "b", "package"}));
    ASSERT_FALSE(oneRun.EndNow) << oneRun.EndNow->Text.toStdString();
    EXPECT_EQ(oneRun.Folder, package);
    const CommandLine send = ReadCommandLine(
        Arguments({"--send-records", "--record", "all.jsonl", "--database=dbname=w"}));
    ASSERT_FALSE(send.EndNow) << send.EndNow->Text.toStdString();
    EXPECT_TRUE(send.SendRecords);
    EXPECT_EQ(send.RecordFile, std::filesystem::path("all.jsonl"));
}

#ifndef _WIN32
// The record file is named exactly as the system passed it, whether or not its name is UTF-8,
// after the option or joined to it, and wherever it stands among the other options.
TEST_F(CommandLineRight, TheRecordFileKeepsTheBytesOfItsName) {
    const std::string latin1 = "r\xE9sultats.jsonl";
    const std::vector<std::vector<std::string>> table = {
        {"--record", latin1},
        {"--record=" + latin1},
        {"--port", "--record", "--record", latin1},
        {"--station-name", "--record", "--record", latin1},
        {"--database", "dbname=w", "-record", latin1},
        {"-record", latin1, "--no-window"},
    };
    for (const std::vector<std::string>& args : table) {
        std::vector<std::filesystem::path> arguments{"stb-downloader"};
        arguments.insert(arguments.end(), args.begin(), args.end());
        const CommandLine line = ReadCommandLine(arguments);
        ASSERT_FALSE(line.EndNow) << args[0] << ": " << line.EndNow->Text.toStdString();
        EXPECT_EQ(line.RecordFile, std::filesystem::path(latin1)) << args[0];
    }
}
#endif

// --help and --version end the program at once on standard output, and -h and -v are the same.
TEST(CommandLineEnding, HelpAndVersionOnStandardOutput) {
    const CommandLine version = ReadCommandLine(Arguments({"--version"}));
    ASSERT_TRUE(version.EndNow);
    EXPECT_EQ(version.EndNow->Text, "stb-downloader " STB_VERSION "\n");
    EXPECT_FALSE(version.EndNow->OnStandardError);
    EXPECT_EQ(version.EndNow->ExitStatus, 0);
    EXPECT_EQ(ReadCommandLine(Arguments({"-v"})).EndNow->Text, version.EndNow->Text);

    const CommandLine shortHelp = ReadCommandLine(Arguments({"-h"}));
    ASSERT_TRUE(shortHelp.EndNow);
    EXPECT_EQ(shortHelp.EndNow->Text, ReadCommandLine(Arguments({"--help"})).EndNow->Text);
    EXPECT_FALSE(shortHelp.EndNow->OnStandardError);
    EXPECT_EQ(shortHelp.EndNow->ExitStatus, 0);
    // The hidden options of a station's runs are not offered.
    EXPECT_FALSE(shortHelp.EndNow->Text.contains("--events"));
    EXPECT_FALSE(shortHelp.EndNow->Text.contains("--after-box"));
}
