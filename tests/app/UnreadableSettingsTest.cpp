// Settings files that cannot be read, on every system: a file saved in an encoding that is not
// read, or one that cannot be read at all, is named on standard error with the reason and left
// out, so that the other files' settings still count; reading never waits on a named pipe. A byte
// order mark before UTF-8 is read past.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Settings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString IniPath(const QString& folder) {
    return QDir(folder).filePath(QString(OrganisationName) + "/" + ProgramName + ".ini");
}

// Puts a file at a path.
using Maker = std::function<void(const QString& path)>;

Maker Bytes(const std::string& bytes) {
    return [bytes](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    };
}

// The text in UTF-16, as Notepad saves it as "Unicode" (little-endian, with a byte order mark),
// or in the other byte order, with or without the mark.
std::string Utf16(const std::string& text, bool bigEndian, bool byteOrderMark) {
    std::string bytes;
    const auto put = [&](char16_t unit) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    };
    if (byteOrderMark) {
        put(0xFEFF);
    }
    for (const char16_t unit : QString::fromStdString(text).toStdU16String()) {
        put(unit);
    }
    return bytes;
}

// Reads the settings, and frees a reading held by a named pipe after a while: a test that had to
// free it fails instead of hanging.
ProgramSettings ReadWithoutWaitingOn(const QString& pipe, std::ostream& problems, bool& held) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) {
            return;
        }
        held = true;
#ifndef _WIN32
        // A writer that comes and goes lets a reader waiting to open the pipe go on.
        const int writer = ::open(pipe.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
#else
        static_cast<void>(pipe);
#endif
    });
    ProgramSettings settings = ReadSettings(problems);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return settings;
}

}  // namespace

TEST(Settings, FilesThatCannotBeReadAreNamedAndLeftOut) {
    const std::string userIni = "[Link]\r\nPort=/dev/ttyUSB0\r\n";
    const std::string utf16 =
        "it is saved as UTF-16 (Notepad's \"Unicode\"), which is not read; save it as UTF-8";
#ifndef _WIN32
    const Maker pipe = [](const QString& path) {
        ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0644), 0);
    };
#endif
    struct Row {
        const char* what;
        Maker make;
        // Whether the file is the system-wide one; else the user's, whose port falls back to the
        // system-wide file's.
        bool systemWide;
        std::string reason;  // empty: the file is read
    };
    const std::vector<Row> table = {
        {"UTF-8 with a byte order mark", Bytes("\xEF\xBB\xBF" + userIni), false, ""},
        {"UTF-16 little-endian, with its mark", Bytes(Utf16(userIni, false, true)), false, utf16},
        {"UTF-16 little-endian, without", Bytes(Utf16(userIni, false, false)), false, utf16},
        {"UTF-16 big-endian, with its mark", Bytes(Utf16(userIni, true, true)), false, utf16},
        {"UTF-16 big-endian, without", Bytes(Utf16(userIni, true, false)), false, utf16},
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }, false,
         "it is a folder"},
#ifndef _WIN32
        {"a named pipe", pipe, false, "it is a named pipe"},
        {"a named pipe, system-wide", pipe, true, "it is a named pipe"},
        {"a link that leads to itself",
         [](const QString& path) { ASSERT_TRUE(QFile::link(path, path)); }, false,
         "too many levels of symbolic links"},
#endif
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Fresh folders for every row, so that no file read before is remembered.
        QTemporaryDir user;
        QTemporaryDir system;
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, user.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, system.path());
        const QString path = IniPath(row.systemWide ? system.path() : user.path());
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        if (!row.systemWide) {
            QDir().mkpath(QFileInfo(IniPath(system.path())).path());
            Bytes("[Link]\nPort=/dev/ttyUSB1\n")(IniPath(system.path()));
        }
        row.make(path);

        std::ostringstream problems;
        bool held = false;
        const ProgramSettings settings = ReadWithoutWaitingOn(path, problems, held);
        EXPECT_FALSE(held) << "reading waited on the file";
        if (row.reason.empty()) {
            EXPECT_EQ(settings.Port, "/dev/ttyUSB0");
            EXPECT_EQ(problems.str(), "");
        } else {
            EXPECT_EQ(problems.str(), "stb-downloader: ignoring the settings file " +
                                          QDir::toNativeSeparators(path).toStdString() + ": " +
                                          row.reason + "\n");
            EXPECT_EQ(settings.Port, row.systemWide ? DefaultPort() : QString("/dev/ttyUSB1"))
                << "the other file does not count";
        }
    }
}
