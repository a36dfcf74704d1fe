// The program's command line, in real time: versions and help without a display, the settings
// files the help names, a wrong argument named on one line, the ports listed.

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

    // The help names the settings files as this run's environment places them: the user's in
    // the test's own XDG_CONFIG_HOME; the administrator's stays where it is, although
    // XDG_CONFIG_DIRS points into the test's folder.
    const Finished help = RunDownloader({"--help"}, home.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
    const QString text = QString::fromLocal8Bit(help.out);
    for (const QString& part : {
             QString("the user's file is %1/config/NuvarLex/stb-downloader.ini").arg(home.path()),
             QString("the system-wide file is /etc/xdg/NuvarLex/stb-downloader.ini"),
         }) {
        EXPECT_TRUE(text.contains(part)) << "--help lacks: " << part.toStdString();
    }
}

// Every wrong command line is read in process (tests/app/CommandLineTest.cpp); these runs show
// that the program prints the reader's one line on standard error, nothing on standard output,
// and ends with its status before anything is opened.
TEST(Downloader, WrongArgumentsAreNamedOnOneLineAndNothingOpens) {
    struct Row {
        QStringList args;
        const char* problem;
    };
    const std::vector<Row> table = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--port", "/dev/ttyUSB0", "no-such-folder"},
         "the package folder 'no-such-folder' does not exist"},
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
