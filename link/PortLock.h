#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace serial {

// The lock file that keeps other programs off a serial device: "LCK..ttyUSB0" in the system's
// lock folder, holding the process id of the program that has the device. The serial port writes
// one when it opens a device and removes it when it closes it; a lock left behind by a program
// that has ended is taken over, except when it belongs to another account and the lock folder
// lets only its owner remove it. Such a stale lock keeps the device "in use" for good, and only
// removing the file (an administrator) frees it.
struct PortLock {
    QString file;
    qint64 pid = 0;
    // False once the process has ended: the lock is stale.
    bool holderAlive = false;
};

// The folders where serial port lock files are kept, the first writable one being used.
QStringList LockFolders();

// The lock file name for a device: "/dev/ttyUSB0" locks as "LCK..ttyUSB0", "/dev/pts/3" as
// "LCK..pts_3".
QString LockFileName(const QString& device);

// The lock of `device` (a path; a symbolic link is followed), if one of `folders` holds one.
std::optional<PortLock> FindPortLock(const QString& device,
                                     const QStringList& folders = LockFolders());

}  // namespace serial
