#include "app/Settings.h"

#include <QSettings>

#ifdef Q_OS_WIN
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "app/SettingsTrust.h"
#endif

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

ProgramSettings ReadSettings() {
    const QSettings user(QSettings::IniFormat, QSettings::UserScope, OrganisationName, ProgramName);
    const QSettings system(QSettings::IniFormat, QSettings::SystemScope, OrganisationName,
                           ProgramName);
    ProgramSettings settings;
    const QVariant port = user.value("Link/Port", DefaultPort());
    if (port.typeId() == QMetaType::QStringList) {
        // Read as it was written, so that the technician recognises it in the problem line.
        settings.Port = port.toStringList().join(QLatin1Char(','));
        settings.PortProblem =
            "the Link/Port setting is a list of names (a comma outside double quotes); set one "
            "device";
    } else {
        settings.Port = port.toString();
        if (settings.Port.trimmed().isEmpty()) {
            settings.PortProblem = settings.Port.isEmpty()
                                       ? "the Link/Port setting is empty; set a device"
                                       : "the Link/Port setting is blank; set a device";
        }
    }
    // An unquoted value with a comma reads as a list; its parts are the sequence as written.
    const QVariant sequence = system.value("Supervisor/AccessSequence");
    const QString text = sequence.typeId() == QMetaType::QStringList
                             ? sequence.toStringList().join(QLatin1Char(','))
                             : sequence.toString();
    settings.AccessSequence = text.toStdU32String();
#ifdef Q_OS_WIN
    // Any account may create folders under %PROGRAMDATA%, and so the administrator's file before
    // the administrator does: the sequence counts only where no ordinary account can change it.
    const QFileInfo file(system.fileName());
    if (!settings.AccessSequence.empty() &&
        !(OnlyAdministratorsCanChange(file.absolutePath()) &&
          OnlyAdministratorsCanChange(file.absoluteFilePath()))) {
        settings.AccessSequence.clear();
        std::fprintf(stderr,
                     "%s: ignoring the supervisor access sequence in %s: accounts other than "
                     "administrators can change it\n",
                     ProgramName,
                     qUtf8Printable(QDir::toNativeSeparators(file.absoluteFilePath())));
    }
#endif
    return settings;
}

QString UserSettingsFile() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, OrganisationName, ProgramName)
        .fileName();
}

QString SystemSettingsFile() {
    return QSettings(QSettings::IniFormat, QSettings::SystemScope, OrganisationName, ProgramName)
        .fileName();
}
