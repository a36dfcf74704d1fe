#include "app/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include "package/Package.h"
#include "package/RegularFile.h"

#ifdef Q_OS_WIN
#include "app/SettingsTrust.h"
#endif

namespace {

// A format of the program's own, which no file has, for asking Qt where it looks for the INI
// files without letting it read one: a QSettings object reads every file it names as it is made,
// and would wait for ever on a named pipe. Its folders are the INI format's.
constexpr const char* WhereExtension = "stb-downloader-where";

bool ReadNothing(QIODevice&, QSettings::SettingsMap&) {
    return false;
}
bool WriteNothing(QIODevice&, const QSettings::SettingsMap&) {
    return false;
}

// The INI file of the program (or, without an application, of the whole organisation) for the
// scope, as Qt names it.
QString IniFile(QSettings::Scope scope, const char* application) {
    static const QSettings::Format where =
        QSettings::registerFormat(WhereExtension, ReadNothing, WriteNothing);
    QString name = QSettings(where, scope, OrganisationName, application).fileName();
    name.chop(static_cast<qsizetype>(std::strlen(WhereExtension)));
    return name + QStringLiteral("ini");
}

// The system's words for an error, as a phrase within a sentence.
std::string ErrorPhrase(int error) {
    std::string phrase = std::strerror(error);
    if (phrase.size() > 1 && phrase[0] >= 'A' && phrase[0] <= 'Z' && phrase[1] >= 'a' &&
        phrase[1] <= 'z') {
        phrase[0] = static_cast<char>(phrase[0] - 'A' + 'a');
    }
    return phrase;
}

// Notepad's "Unicode" is UTF-16, in which Qt's INI reader, taking the bytes for UTF-8, finds
// nothing at all. A settings file begins with a byte order mark or with a character of the ASCII
// range, which UTF-16 writes with a zero byte beside it; no UTF-8 text holds a zero byte.
bool SavedAsUtf16(const unsigned char* head, std::int64_t length) {
    if (length < 2) {
        return false;
    }
    const bool byteOrderMark =
        (head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF);
    return byteOrderMark || ((head[0] == 0) != (head[1] == 0));
}

// Why a settings file that is there cannot be read; empty when it can be, and when there is no
// file at all. Nothing is opened but a regular file, and opening never waits.
std::string Unreadable(const QString& path) {
    package::RegularFile file{std::filesystem::path(path.toStdU16String())};
    if (!file.IsOpen()) {
        if (file.Error() == ENOENT || file.Error() == ENOTDIR) {
            return {};
        }
        return file.Kind().empty() ? ErrorPhrase(file.Error()) : "it is " + file.Kind();
    }
    unsigned char head[2] = {};
    const std::int64_t length = file.Read(head, sizeof head);
    if (length < 0) {
        return ErrorPhrase(errno);
    }
    if (SavedAsUtf16(head, length)) {
        return "it is saved as UTF-16 (Notepad's \"Unicode\"), which is not read; save it as "
               "UTF-8";
    }
    return {};
}

// One file Qt would read, on its own.
struct SettingsFile {
    std::unique_ptr<QSettings> settings;
    bool systemWide;
};

// The files Qt reads for the user's settings, in the order it looks in them: the user's own, the
// program's before the organisation's, then the system-wide ones the same way. Each is given to Qt
// only when it can be read; the others are named on `problems`, and left out.
std::vector<SettingsFile> ReadableFiles(std::ostream& problems) {
    std::vector<SettingsFile> files;
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        for (const char* application : {ProgramName, static_cast<const char*>(nullptr)}) {
            const QString path = IniFile(scope, application);
            if (const std::string problem = Unreadable(path); !problem.empty()) {
                problems << ProgramName << ": ignoring the settings file "
                         << package::EscapeControlBytes(
                                QDir::toNativeSeparators(path).toStdString())
                         << ": " << problem << '\n'
                         << std::flush;
                continue;
            }
            if (QFileInfo::exists(path)) {
                files.push_back({std::make_unique<QSettings>(path, QSettings::IniFormat),
                                 scope == QSettings::SystemScope});
            }
        }
    }
    return files;
}

// The first value of `key` among the files, as Qt's fallbacks find it.
QVariant Value(const std::vector<SettingsFile>& files, const QString& key, bool systemWideOnly,
               const QVariant& fallback = {}) {
    for (const SettingsFile& file : files) {
        if ((file.systemWide || !systemWideOnly) && file.settings->contains(key)) {
            return file.settings->value(key);
        }
    }
    return fallback;
}

}  // namespace

QString DefaultPort() {
#ifdef Q_OS_WIN
    return QStringLiteral("COM1");
#else
    return QStringLiteral("/dev/ttyS0");
#endif
}

void PinSystemSettingsFolder() {
#ifndef Q_OS_WIN
    // Qt would take the system-wide folder from XDG_CONFIG_DIRS, which every user can set for
    // his own programs: the access sequence would then be his to choose.
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope,
                       QStringLiteral(STB_SYSTEM_SETTINGS_FOLDER));
#endif
}

ProgramSettings ReadSettings(std::ostream& problems) {
    const std::vector<SettingsFile> files = ReadableFiles(problems);
    ProgramSettings settings;
    const QVariant port = Value(files, QStringLiteral("Link/Port"), false);
    settings.PortIsDefault = !port.isValid();
    if (port.typeId() == QMetaType::QStringList) {
        // Read as it was written, so that the technician recognises it in the problem line.
        settings.Port = port.toStringList().join(QLatin1Char(','));
        settings.PortProblem =
            "the Link/Port setting is a list of names (a comma outside double quotes); set one "
            "device";
    } else {
        settings.Port = settings.PortIsDefault ? DefaultPort() : port.toString();
        if (settings.Port.trimmed().isEmpty()) {
            settings.PortProblem = settings.Port.isEmpty()
                                       ? "the Link/Port setting is empty; set a device"
                                       : "the Link/Port setting is blank; set a device";
        }
    }
    // An unquoted value with a comma reads as a list; its parts are the sequence as written.
    const QVariant sequence = Value(files, QStringLiteral("Supervisor/AccessSequence"), true);
    const QString text = sequence.typeId() == QMetaType::QStringList
                             ? sequence.toStringList().join(QLatin1Char(','))
                             : sequence.toString();
    settings.AccessSequence = text.toStdU32String();
#ifdef Q_OS_WIN
    // Any account may create folders under %PROGRAMDATA%, and so the administrator's file before
    // the administrator does: the sequence counts only where no ordinary account can change it.
    const QFileInfo file(SystemSettingsFile());
    if (!settings.AccessSequence.empty() &&
        !(OnlyAdministratorsCanChange(file.absolutePath()) &&
          OnlyAdministratorsCanChange(file.absoluteFilePath()))) {
        settings.AccessSequence.clear();
        problems << ProgramName << ": ignoring the supervisor access sequence in "
                 << QDir::toNativeSeparators(file.absoluteFilePath()).toStdString()
                 << ": accounts other than administrators can change it\n"
                 << std::flush;
    }
#endif
    return settings;
}

QString DatabaseSetting() {
    std::ostringstream ignored;
    const QVariant value = Value(ReadableFiles(ignored), QStringLiteral("Records/Database"), false);
    // libpq lists several hosts with commas, which an unquoted value reads as a list.
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                    : value.toString();
}

std::filesystem::path DefaultRecordFile() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           "/" + OrganisationName + "/" + ProgramName;
    QDir().mkpath(folder);
#ifdef Q_OS_WIN
    return std::filesystem::path((folder + "/records.jsonl").toStdWString());
#else
    return std::filesystem::path((folder + "/records.jsonl").toLocal8Bit().toStdString());
#endif
}

QString UserSettingsFile() {
    return IniFile(QSettings::UserScope, ProgramName);
}

QString SystemSettingsFile() {
    return IniFile(QSettings::SystemScope, ProgramName);
}
