#include "link/PortLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace serial {

QStringList LockFolders() {
#ifdef Q_OS_UNIX
    return {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
            QDir::tempPath()};
#else
    return {};
#endif
}

QString LockFileName(const QString& device) {
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/"))) {
        name.remove(0, 5);
    }
    while (name.startsWith('/')) {
        name.remove(0, 1);
    }
    name.replace('/', '_');
    return QStringLiteral("LCK..") + name;
}

std::optional<PortLock> FindPortLock(const QString& device, const QStringList& folders) {
#ifdef Q_OS_UNIX
    const QString resolved = QFileInfo(device).canonicalFilePath();
    const QString name = LockFileName(resolved.isEmpty() ? device : resolved);
    for (const QString& folder : folders) {
        QFile file(QDir(folder).filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        PortLock lock;
        lock.file = file.fileName();
        // The process id on the first line, in text (binary ids of old programs read as 0).
        bool number = false;
        lock.pid = file.readLine(64).trimmed().toLongLong(&number);
        if (!number || lock.pid <= 0) {
            // Whose it is cannot be told: treat it as held.
            lock.pid = 0;
            lock.holderAlive = true;
            return lock;
        }
        // A process of another account exists too when it may not be signalled.
        lock.holderAlive = ::kill(static_cast<pid_t>(lock.pid), 0) == 0 || errno != ESRCH;
        return lock;
    }
#else
    Q_UNUSED(device);
    Q_UNUSED(folders);
#endif
    return std::nullopt;
}

}  // namespace serial
