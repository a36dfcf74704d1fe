#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// --list-ports: the serial ports of the system, one a line, for a technician who must find which
// of many adapters is the box's cable. Nothing is opened and nothing is sent: a port another
// program uses is left undisturbed.

struct PortRecord {
    // What to pass to --port: the device's path on Linux, "COM3" on Windows.
    QString name;
    QString description;
    QString maker;
    std::optional<quint16> vendorId;
    std::optional<quint16> productId;
    QString serialNumber;
    // /dev/serial/by-id/...: the same name after a replug, where the system gives one.
    QString stablePath;
    // The latency timer of its USB serial adapter, where the system tells it.
    std::optional<int> latencyMs;
    // Whether another program has it: "free", or who holds it.
    QString state;
    // The kernel writes its console to it (Linux: /proc/consoles): never a box's cable.
    bool console = false;
};

// Where Linux lists the kernel's consoles.
inline constexpr const char* KernelConsolesFile = "/proc/consoles";

// The devices the kernel's console goes to, as paths under /dev, from `consolesFile` in the form
// of /proc/consoles (a device's name first on each line). None where the file is not there (on
// Windows, whose console is never a serial port).
QStringList KernelConsoles(const QString& consolesFile = KernelConsolesFile);

// Whether `port` is one of `consoles`, under whatever name: a link such as /dev/serial0 to a
// console counts too.
bool IsConsole(const QString& port, const QStringList& consoles);

// The ports the system has now; `consoles` are the kernel's consoles among them.
std::vector<PortRecord> SystemPorts(const QStringList& consoles);
std::vector<PortRecord> SystemPorts();

// The listing: a heading, then one line per port, its fields in aligned columns, "-" for what is
// not known.
QString FormatPortList(const std::vector<PortRecord>& ports);

// Who has `device` open, as far as can be told without opening it: its lock file, and on Linux
// the processes of /proc whose open files include it. `lockFolders` and `processFolder` are where
// to look.
QString PortState(const QString& device, const QStringList& lockFolders,
                  const QString& processFolder);
