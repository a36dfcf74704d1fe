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
//
// The lock folders are open to every account, so what stands under a lock file's name may be
// anything: a named pipe (which the serial port's own locking waits on for good), a link to an
// endless device (which it reads for good), a folder, or a file that names no process. Each is
// looked at without being followed, without waiting and reading no more than a lock holds.
struct PortLock {
    enum class Form {
        // A small regular file naming a process, in any of the forms serial programs write: the
        // id alone ("%10d\n"), the id and the program's name, or the id, name and host.
        Process,
        // A regular file whose owner cannot be told: it names no possible process, or cannot be
        // read.
        NoProcess,
        // Something that is not a lock: not a regular file, or a file too long for one.
        NotALock,
    };

    QString file;
    Form form = Form::Process;
    // The process named, for Form::Process.
    qint64 pid = 0;
    // False once the process has ended: the lock is stale.
    bool holderAlive = false;
    // The named process's program, where the system tells it.
    QString program;
    // For the forms other than Process: what the file is, and what to do, as the end of a
    // sentence that starts with the file's name ("is a named pipe, not a lock: remove it").
    std::string trouble;

    // Whether the serial port's own locking must not run: the file is no lock it can read
    // safely, its owner cannot be told, or it is a live process's other than this one.
    bool InTheWay() const;
    // Why the port does not open, for a lock in the way.
    std::string Problem() const;
};

// The folders where serial port lock files are kept, as the serial port tries them: it uses the
// first it may read that already holds the device's lock or that it may write to.
QStringList LockFolders();

// The lock file name for a device, as the serial port names it: "/dev/ttyUSB0" locks as
// "LCK..ttyUSB0", "/dev/pts/3" as "LCK..pts_3".
QString LockFileName(const QString& device);

// The lock of `device` (a path; a symbolic link is followed) that matters most, if one of
// `folders` holds one: the first that is in the way, or else the first there is.
std::optional<PortLock> FindPortLock(const QString& device,
                                     const QStringList& folders = LockFolders());

}  // namespace serial
