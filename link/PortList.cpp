/*
 * Builds the --list-ports table without opening any port. SystemPorts takes the ports Qt's
 * QSerialPortInfo reports and fills each PortRecord with its USB identity, its stable by-id link,
 * its adapter's latency timer and who holds it. It then marks kernel consoles and sorts the
 * records by name. FormatPortList turns the records into aligned text columns, passing every field
 * through OrDash. PortState looks at lock files first and then, on Linux, at each process's open
 * descriptors under /proc.
 */
#include "link/PortList.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>
#include <algorithm>

#include "link/AdapterLatency.h"
#include "link/PortLock.h"
#include "package/Package.h"

namespace {

// The stable names of the devices: symbolic links that keep their name after a replug.
QString StablePath(const QString& device) {
#ifdef Q_OS_LINUX
    const QString target = QFileInfo(device).canonicalFilePath();
    QDirIterator links(QStringLiteral("/dev/serial/by-id"), QDir::System | QDir::Files);
    QStringList matches;
    while (links.hasNext()) {
        const QString link = links.next();
        if (QFileInfo(link).canonicalFilePath() == target) {
            matches << link;
        }
    }
    // Several links may lead to one device; sorting shows the same one on every run, and value(0)
    // gives an empty string when none match.
    matches.sort();
    return matches.value(0);
#else
    Q_UNUSED(device);
    return {};
#endif
}

// A field as the listing shows it: a control byte (from a device's description, a program's
// name, a file's name) written as \x and two hex digits, as the transcript writes it, so that it
// can neither drive the terminal nor break the line; blanks collapsed, and "-" for nothing.
QString OrDash(const QString& text) {
    // Control bytes are escaped first, so simplified() only collapses the blanks that remain.
    const QString simplified =
        QString::fromStdString(package::EscapeControlBytes(text.toStdString())).simplified();
    return simplified.isEmpty() ? QStringLiteral("-") : simplified;
}

}  // namespace

QString PortState(const QString& device, const QStringList& lockFolders,
                  const QString& processFolder) {
    if (const auto lock = serial::FindPortLock(device, lockFolders)) {
        // A lock file that is not a usable lock is reported by its own problem text, which names
        // the file and what to do.
        if (lock->form != serial::PortLock::Form::Process) {
            // Opening the port would fail on it: what it is, not "free".
            return QString::fromStdString(lock->Problem());
        }
        if (!lock->holderAlive) {
            return QStringLiteral("stale lock %1 (process %2 has ended)")
                .arg(lock->file)
                .arg(lock->pid);
        }
        return QStringLiteral("in use by process %1 (lock %2)").arg(lock->pid).arg(lock->file);
    }
    // A program that opened the device without a lock file: its open files say so. Processes of
    // other accounts are visible only to an administrator.
    const QString target = QFileInfo(device).canonicalFilePath();
    // Skipped when the device does not resolve, or when no process folder is given, as on every
    // system but Linux.
    if (!target.isEmpty() && !processFolder.isEmpty()) {
        const QString self = QString::number(QCoreApplication::applicationPid());
        const QStringList processes =
            QDir(processFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& pid : processes) {
            bool number = false;
            // Only entries whose names are numbers are processes; this program's own entry is
            // skipped.
            pid.toLongLong(&number);
            if (!number || pid == self) {
                continue;
            }
            const QDir descriptors(processFolder + '/' + pid + QStringLiteral("/fd"));
            // The entries under fd are links to the files a process has open; for processes of
            // other accounts the list comes back empty, so they are passed over.
            for (const QFileInfo& descriptor : descriptors.entryInfoList(
                     QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
                // The first process found with the device open decides the state.
                if (descriptor.symLinkTarget() == target) {
                    QFile name(processFolder + '/' + pid + QStringLiteral("/comm"));
                    const QString program = name.open(QIODevice::ReadOnly)
                                                ? QString::fromLocal8Bit(name.read(64).trimmed())
                                                : QString();
                    return program.isEmpty()
                               ? QStringLiteral("in use by process %1").arg(pid)
                               : QStringLiteral("in use by process %1 (%2)").arg(pid, program);
                }
            }
        }
    }
    return QStringLiteral("free");
}

QStringList KernelConsoles(const QString& consolesFile) {
    QFile file(consolesFile);
    QStringList consoles;
    if (!file.open(QIODevice::ReadOnly)) {
        return consoles;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The first word of each line is the device's name, so a line starting "ttyS0 " gives
        // "/dev/ttyS0".
        const QByteArray name = line.simplified().split(' ').value(0);
        if (!name.isEmpty()) {
            consoles << QStringLiteral("/dev/") + QString::fromLocal8Bit(name);
        }
    }
    return consoles;
}

bool IsConsole(const QString& port, const QStringList& consoles) {
    // Both sides are resolved, so a link /dev/serial0 to a console at /dev/ttyAMA0 counts; the
    // plain comparison still catches names that resolve to nothing.
    const QString device = QFileInfo(port).canonicalFilePath();
    for (const QString& console : consoles) {
        if (console == port ||
            (!device.isEmpty() && QFileInfo(console).canonicalFilePath() == device)) {
            return true;
        }
    }
    return false;
}

std::vector<PortRecord> SystemPorts() {
    return SystemPorts(KernelConsoles());
}

std::vector<PortRecord> SystemPorts(const QStringList& consoles) {
    std::vector<PortRecord> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        PortRecord port;
#ifdef Q_OS_WIN
        // The name is what --port takes: "COM3" on Windows, the full device path elsewhere.
        port.name = info.portName();
#else
        port.name = info.systemLocation();
#endif
        port.description = info.description();
        port.maker = info.manufacturer();
        if (info.hasVendorIdentifier()) {
            port.vendorId = info.vendorIdentifier();
        }
        if (info.hasProductIdentifier()) {
            port.productId = info.productIdentifier();
        }
        port.serialNumber = info.serialNumber();
        port.stablePath = StablePath(info.systemLocation());
        // Looked up by the --port name, which is the form each system's PortLatency expects.
        if (const auto latency = serial::PortLatency(port.name)) {
            port.latencyMs = latency->timerMs;
        }
#ifdef Q_OS_LINUX
        // Only Linux is given a process folder; elsewhere only lock files can show who holds the
        // port.
        port.state =
            PortState(info.systemLocation(), serial::LockFolders(), QStringLiteral("/proc"));
#else
        port.state = PortState(info.systemLocation(), serial::LockFolders(), QString());
#endif
        port.console = IsConsole(info.systemLocation(), consoles);
        ports.push_back(port);
    }
    // Plain text order, so "COM1" sorts before "COM10", which sorts before "COM3".
    std::sort(ports.begin(), ports.end(),
              [](const PortRecord& a, const PortRecord& b) { return a.name < b.name; });
    return ports;
}

QString FormatPortList(const std::vector<PortRecord>& ports) {
    std::vector<QStringList> rows;
    rows.push_back({QStringLiteral("PORT"), QStringLiteral("DESCRIPTION"), QStringLiteral("MAKER"),
                    QStringLiteral("USB ID"), QStringLiteral("SERIAL"),
                    QStringLiteral("STABLE PATH"), QStringLiteral("LATENCY"),
                    QStringLiteral("STATE")});
    for (const PortRecord& port : ports) {
        // Shown only when both ids are known, as four lower-case hex digits each: 0x1a and 0x2b
        // give "001a:002b".
        const QString usb = port.vendorId && port.productId
                                ? QString::asprintf("%04x:%04x", unsigned{*port.vendorId},
                                                    unsigned{*port.productId})
                                : QString();
        // A timer of 1 gives "1 ms"; an unknown one gives an empty string, which OrDash turns into
        // "-".
        const QString latency =
            port.latencyMs ? QStringLiteral("%1 ms").arg(*port.latencyMs) : QString();
        rows.push_back({OrDash(port.name), OrDash(port.description), OrDash(port.maker),
                        OrDash(usb), OrDash(port.serialNumber), OrDash(port.stablePath),
                        OrDash(latency),
                        port.console ? QStringLiteral("kernel console; ") + OrDash(port.state)
                                     : OrDash(port.state)});
    }
    // One width per heading column; every row built above has the same eight fields.
    std::vector<qsizetype> widths(rows.front().size(), 0);
    for (const QStringList& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            widths[static_cast<std::size_t>(i)] =
                std::max(widths[static_cast<std::size_t>(i)], row[i].size());
        }
    }
    QString text;
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Every column but the last is padded to its widest cell plus two blanks, and the last
            // is left unpadded. Example: a widest cell "/dev/ttyUSB0" of 12 characters makes that
            // column 14 wide.
            line += i + 1 < row.size()
                        ? row[i].leftJustified(widths[static_cast<std::size_t>(i)] + 2)
                        : row[i];
        }
        text += line + '\n';
    }
    return text;
}
