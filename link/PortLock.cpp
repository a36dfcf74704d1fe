#include "link/PortLock.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <limits>

#include "package/Package.h"
#include "package/RegularFile.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace serial {

namespace {

// A file name or a program's name as a message shows it: a control byte in it could neither break
// the line nor drive the terminal.
std::string Shown(const QString& text) {
    return package::EscapeControlBytes(text.toStdString());
}

#ifdef Q_OS_UNIX

// A lock is a line or three: the process id, the program's name, the host's name. A file longer
// than this is no lock, and no more than this is ever read of one.
constexpr std::size_t LongestLock = 1024;

// Reads up to `size` bytes of a file opened without waiting; how many it read, -1 on failure.
ssize_t ReadSome(int descriptor, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(descriptor, buffer + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The program of a live process, as the system names it (Linux only).
QString ProgramOf(qint64 pid) {
#ifdef Q_OS_LINUX
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/comm";
    const int descriptor = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    char name[64];
    const ssize_t got = ReadSome(descriptor, name, sizeof name);
    ::close(descriptor);
    return got > 0 ? QString::fromLocal8Bit(name, got).trimmed() : QString();
#else
    Q_UNUSED(pid);
    return {};
#endif
}

// The process id a lock names: a number in text at the start of its first line (after the
// blanks that "%10d" pads it with), ended by the line's end, a blank before the program's name,
// or the file's end. 0 when it names none that a process could have: no number, 0, a negative
// or binary one, or one beyond every process id ("4294967295", which is -1 read as unsigned).
qint64 ProcessIdIn(const char* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (bytes[i] == ' ' || bytes[i] == '\t')) {
        ++i;
    }
    const std::size_t start = i;
    qint64 pid = 0;
    while (i < size && bytes[i] >= '0' && bytes[i] <= '9') {
        pid = pid * 10 + (bytes[i] - '0');
        if (pid > std::numeric_limits<pid_t>::max()) {
            return 0;
        }
        ++i;
    }
    if (i == start) {
        return 0;
    }
    if (i < size && bytes[i] != '\n' && bytes[i] != '\r' && bytes[i] != ' ' && bytes[i] != '\t') {
        return 0;
    }
    return pid;
}

// Only called for what is not a regular file; a symbolic link is seen here, as it is not followed.
std::string KindOf(mode_t mode) {
    return S_ISLNK(mode) ? "a symbolic link" : package::FileKind(mode);
}

std::string Phrase(int error) {
    std::string phrase = std::strerror(error);
    if (phrase.size() > 1 && phrase[0] >= 'A' && phrase[0] <= 'Z' && phrase[1] >= 'a' &&
        phrase[1] <= 'z') {
        phrase[0] = static_cast<char>(phrase[0] - 'A' + 'a');
    }
    return phrase;
}

PortLock NotALock(PortLock lock, const std::string& what) {
    lock.form = PortLock::Form::NotALock;
    lock.trouble = what + ", not a lock: remove it";
    return lock;
}

PortLock NoProcess(PortLock lock, const std::string& what, const char* remover = "remove it") {
    lock.form = PortLock::Form::NoProcess;
    lock.holderAlive = true;
    lock.trouble =
        what + ", so whose it is cannot be told: " + remover + " if no program has the port";
    return lock;
}

// What stands at `path`, looked at without following a link, without waiting for a writer and
// reading no more than a lock holds; nothing when nothing does.
std::optional<PortLock> Inspect(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0) {
        return std::nullopt;
    }
    PortLock lock;
    lock.file = path;
    if (!S_ISREG(info.st_mode)) {
        return NotALock(lock, "is " + KindOf(info.st_mode));
    }
    int descriptor = -1;
    do {
        descriptor =
            ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            return NotALock(lock, "is a symbolic link");
        }
        return errno == EACCES ? NoProcess(lock, "cannot be read (permission denied)",
                                           "have an administrator remove it")
                               : NoProcess(lock, "cannot be read (" + Phrase(errno) + ")");
    }
    // Whatever has taken the name since it was looked at is looked at again, as opened.
    struct stat opened {};
    const int statError = ::fstat(descriptor, &opened) == 0 ? 0 : errno;
    if (statError != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::size_t>(opened.st_size) > LongestLock) {
        ::close(descriptor);
        if (statError != 0) {
            return NoProcess(lock, "cannot be read (" + Phrase(statError) + ")");
        }
        if (!S_ISREG(opened.st_mode)) {
            return NotALock(lock, "is " + KindOf(opened.st_mode));
        }
        return NotALock(lock, "is " + std::to_string(opened.st_size) + " bytes long");
    }
    char bytes[LongestLock];
    const ssize_t got = ReadSome(descriptor, bytes, sizeof bytes);
    const int readError = errno;
    ::close(descriptor);
    if (got < 0) {
        return NoProcess(lock, "cannot be read (" + Phrase(readError) + ")");
    }
    if (got == 0) {
        return NoProcess(lock, "is empty");
    }
    lock.pid = ProcessIdIn(bytes, static_cast<std::size_t>(got));
    if (lock.pid == 0) {
        return NoProcess(lock, "names no process");
    }
    // A process of another account exists too when it may not be signalled.
    lock.holderAlive = ::kill(static_cast<pid_t>(lock.pid), 0) == 0 || errno == EPERM;
    if (lock.holderAlive) {
        lock.program = ProgramOf(lock.pid);
    }
    return lock;
}

#endif

}  // namespace

bool PortLock::InTheWay() const {
    if (form != Form::Process) {
        return true;
    }
#ifdef Q_OS_UNIX
    // A lock of this very process is the serial port's own business: it tells a second opening
    // of the same device by this program from a lock left by an earlier one.
    return holderAlive && pid != ::getpid();
#else
    return holderAlive;
#endif
}

std::string PortLock::Problem() const {
    if (form != Form::Process) {
        return "the lock file " + Shown(file) + " " + trouble;
    }
    // In the words the port itself uses for a device that another program holds: whose lock it
    // is, --list-ports tells.
    return "in use by another program (close it, or choose another port)";
}

QStringList LockFolders() {
#ifdef Q_OS_UNIX
    return {QStringLiteral("/var/lock"),
            QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"),
            QStringLiteral("/var/spool/uucp"),
            QStringLiteral("/tmp"),
            QStringLiteral("/var/tmp"),
            QStringLiteral("/var/lock/lockdev"),
            QStringLiteral("/run/lock"),
            QDir::tempPath()};
#else
    return {};
#endif
}

QString LockFileName(const QString& device) {
    // A device under /dev is named without it; any other path keeps its first '/', which turns
    // into '_' with the others.
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace('/', '_');
    return QStringLiteral("LCK..") + name;
}

std::optional<PortLock> FindPortLock(const QString& device, const QStringList& folders) {
#ifdef Q_OS_UNIX
    const QString resolved = QFileInfo(device).canonicalFilePath();
    const QString name = LockFileName(resolved.isEmpty() ? device : resolved);
    std::optional<PortLock> first;
    QStringList seen;
    for (const QString& folder : folders) {
        // One folder may go by two names (/var/lock is often /run/lock): it is looked at once.
        const QString real = QFileInfo(folder).canonicalFilePath();
        if (real.isEmpty() || seen.contains(real)) {
            continue;
        }
        seen << real;
        const QString path = QDir(folder).filePath(name);
        std::optional<PortLock> lock = Inspect(path);
        if (!lock) {
            continue;
        }
        if (!lock->InTheWay()) {
            // The serial port takes a stale lock over under a second lock beside it, which it
            // reads as it reads the first.
            if (std::optional<PortLock> aside = Inspect(path + QStringLiteral(".rmlock"));
                aside && aside->form == PortLock::Form::NotALock) {
                lock = aside;
            }
        }
        if (lock->InTheWay()) {
            return lock;
        }
        if (!first) {
            first = lock;
        }
    }
    return first;
#else
    Q_UNUSED(device);
    Q_UNUSED(folders);
    return std::nullopt;
#endif
}

}  // namespace serial
