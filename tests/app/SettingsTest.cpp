// Where the program's settings come from: the port from the user's file, falling back to the
// system-wide one; the access sequence from the system-wide file only.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <sstream>
#include <string>
#include <vector>

#include "app/Settings.h"

namespace {

void WriteIni(const QString& folder, const std::string& content) {
    if (content.empty()) {
        return;
    }
    QDir(folder).mkpath(OrganisationName);
    QFile file(QDir(folder).filePath(QString(OrganisationName) + "/" + ProgramName + ".ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), static_cast<qint64>(content.size()));
}

}  // namespace

TEST(Settings, PortFromTheUserOrTheSystemSequenceFromTheSystemOnly) {
    struct Row {
        const char* what;
        std::string user;
        std::string system;
        QString port;
        std::u32string sequence;
        std::string portProblem = {};
    };
    const std::vector<Row> table = {
        {"no files", "", "", DefaultPort(), U""},
        {"system file only", "", "[Link]\nPort=/dev/ttyUSB1\n[Supervisor]\nAccessSequence=Ab3$xZ\n",
         "/dev/ttyUSB1", U"Ab3$xZ"},
        {"the user's port wins", "[Link]\nPort=/dev/ttyUSB0\n", "[Link]\nPort=/dev/ttyUSB1\n",
         "/dev/ttyUSB0", U""},
        {"the user cannot set a sequence", "[Supervisor]\nAccessSequence=mine99\n",
         "[Supervisor]\nAccessSequence=Ab3$xZ\n", DefaultPort(), U"Ab3$xZ"},
        {"nor start one of his own", "[Supervisor]\nAccessSequence=mine99\n", "", DefaultPort(),
         U""},
        {"a sequence with a comma", "", "[Supervisor]\nAccessSequence=ab,c1x\n", DefaultPort(),
         U"ab,c1x"},
        {"a sequence beyond ASCII", "",
         "[Supervisor]\nAccessSequence=\"Z\xc3\xa9\x39#\xe2\x82\xacQ\"\n", DefaultPort(),
         U"Z\u00e99#\u20acQ"},
        // A port setting that names no device says so, instead of the system's answer about
        // whatever path it would make.
        {"an empty port", "[Link]\nPort=\n", "", "", U"",
         "the Link/Port setting is empty; set a device"},
        {"a blank port", "[Link]\nPort=\"  \"\n", "", "  ", U"",
         "the Link/Port setting is blank; set a device"},
        {"a list of ports", "[Link]\nPort=/dev/ttyUSB0,/dev/ttyUSB1\n", "",
         "/dev/ttyUSB0,/dev/ttyUSB1", U"",
         "the Link/Port setting is a list of names (a comma outside double quotes); set one "
         "device"},
        {"a quoted comma is a name", "[Link]\nPort=\"/dev/a,b\"\n", "", "/dev/a,b", U""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Fresh folders for every row, so that no file read before is remembered.
        QTemporaryDir user;
        QTemporaryDir system;
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, user.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, system.path());
        WriteIni(user.path(), row.user);
        WriteIni(system.path(), row.system);

        std::ostringstream problems;
        const ProgramSettings settings = ReadSettings(problems);
        EXPECT_EQ(settings.Port, row.port);
        EXPECT_EQ(settings.AccessSequence, row.sequence);
        EXPECT_EQ(settings.PortProblem, row.portProblem);
        EXPECT_EQ(problems.str(), "");
    }
}
