// The program's command line, in real time: versions and help without a display, wrong arguments
// named on one line, the ports listed.

#include <gtest/gtest.h>

#include "E2eRig.h"

using namespace e2e;

TEST(Downloader, VersionAndHelpNeedNoDisplay) {
    QTemporaryDir home;
    for (const char* option : {"--version", "-v"}) {
        const Finished version = RunDownloader({option}, home.path());
        EXPECT_EQ(version.exitCode, 0) << option;
        EXPECT_EQ(version.out, "stb-downloader " STB_VERSION "\n") << option;
        EXPECT_TRUE(version.err.isEmpty()) << version.err.toStdString();
    }

    const Finished help = RunDownloader({"--help"}, home.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
    const QString text = QString::fromLocal8Bit(help.out);
    for (const QString& part : {
             QString("Usage: stb-downloader [--port DEVICE]"),
             QString("[FOLDER]"),
             QString("--choose-folder"),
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
             QString("--station [--no-window] [--port DEVICE]..."),
             QString("--boxes <N>"),
             QString("The supervisor mode is not offered"),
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
        // The one argument that is no option is the package folder, and it must be one.
        {{"install.inc"}, "the package folder 'install.inc' does not exist"},
        {{"--port", "/dev/ttyUSB0", "no-such-folder"},
         "the package folder 'no-such-folder' does not exist"},
        {{"--", "--port"}, "the package folder '--port' does not exist"},
        {{STB_DOWNLOADER_PROGRAM}, "'" STB_DOWNLOADER_PROGRAM "' is not a folder"},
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
