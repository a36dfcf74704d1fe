// --list-ports: the listing of port records, and who holds a port, told from its lock file and
// from the open files of processes, without opening the port.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "link/PortList.h"
#include "link/PortLock.h"

namespace {

void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// A process id that no process has: one of a child that has ended and been reaped.
qint64 EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace

// Ports from a fixture: the system of the test may have none.
TEST(PortList, OneLineAPortWithItsFieldsInColumnsAndDashesForTheUnknown) {
    PortRecord adapter;
    adapter.name = "/dev/ttyUSB0";
    adapter.description = "FT232R USB UART";
    adapter.maker = "FTDI";
    adapter.vendorId = 0x0403;
    adapter.productId = 0x6001;
    adapter.serialNumber = "A1B2C3";
    adapter.stablePath = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    adapter.latencyMs = 16;
    adapter.state = "free";
    PortRecord onboard;
    onboard.name = "/dev/ttyS0";
    onboard.state = "in use by process 42 (minicom)";
    // The kernel's console, which --port auto leaves alone.
    onboard.console = true;
    // A description with a line break would split the port over two lines, and control bytes
    // from a device, a path or a program's name would drive the terminal.
    PortRecord odd;
    odd.name = "/dev/ttyACM0";
    odd.description = "two\nlines\x1b[2J";
    odd.vendorId = 0x2341;
    odd.stablePath = "/dev/serial/by-id/odd\x7f";
    odd.state = "in use by process 43 (\x1b]0;title\x07)";

    const QStringList lines = FormatPortList({adapter, onboard, odd}).split('\n');
    ASSERT_EQ(lines.size(), 5) << "a heading, a line each, and the last line's end";
    EXPECT_TRUE(lines[4].isEmpty());
    const auto fields = [](const QString& line) {
        return line.split(QRegularExpression("\\s{2,}"), Qt::SkipEmptyParts);
    };
    EXPECT_EQ(fields(lines[0]).join('|').toStdString(),
              QStringList({"PORT", "DESCRIPTION", "MAKER", "USB ID", "SERIAL", "STABLE PATH",
                           "LATENCY", "STATE"})
                  .join('|')
                  .toStdString());
    EXPECT_EQ(fields(lines[1]).join('|').toStdString(),
              "/dev/ttyUSB0|FT232R USB UART|FTDI|0403:6001|A1B2C3|"
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0|16 ms|free");
    EXPECT_EQ(fields(lines[2]).join('|').toStdString(),
              "/dev/ttyS0|-|-|-|-|-|-|kernel console; in use by process 42 (minicom)");
    // A vendor without a product is no USB id.
    EXPECT_EQ(fields(lines[3]).join('|').toStdString(),
              "/dev/ttyACM0|two\\x0alines\\x1b[2J|-|-|-|/dev/serial/by-id/odd\\x7f|-|"
              "in use by process 43 (\\x1b]0;title\\x07)");
    // The columns line up: the state starts at the same place on every line.
    const qsizetype column = lines[0].indexOf("STATE");
    EXPECT_EQ(lines[1].indexOf("free"), column);
    EXPECT_EQ(lines[2].indexOf("kernel console"), column);
}

TEST(PortList, WhoHoldsAPortFromItsLockFileOrTheOpenFilesOfProcesses) {
    QTemporaryDir locks;
    QTemporaryDir processes;
    const QString device = "/dev/ttyUSB7";
    const QString lockFile = locks.filePath("LCK..ttyUSB7");
    const QString self = QString::number(::getpid());
    const QString ended = QString::number(EndedProcess());

    struct Row {
        const char* name;
        QByteArray lock;  // empty: no lock file
        QString state;
    };
    const Row rows[] = {
        {"no lock, no process", {}, "free"},
        {"a live holder", self.toLatin1() + "\nminicom\nhost\n",
         "in use by process " + self + " (lock " + lockFile + ")"},
        {"a holder that has ended", ended.toLatin1() + "\nstb-downloader\nhost\n",
         "stale lock " + lockFile + " (process " + ended + " has ended)"},
        // Old programs write the process id in binary: whose it is cannot be told.
        {"an id that is no text", QByteArray("\x2a\x00\x00\x00", 4),
         "the lock file " + lockFile +
             " names no process, so whose it is cannot be told: remove it if no program has the "
             "port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(lockFile);
        if (!row.lock.isEmpty()) {
            Write(lockFile, row.lock);
        }
        EXPECT_EQ(PortState(device, {locks.filePath("missing"), locks.path()}, processes.path())
                      .toStdString(),
                  row.state.toStdString());
    }

    // A program that opened the device without a lock file: one of its descriptors points at it.
    QFile::remove(lockFile);
    QTemporaryDir devices;
    const QString port = devices.filePath("ttyFake0");
    Write(port, "");
    ASSERT_TRUE(QDir(processes.path()).mkpath("4242/fd"));
    Write(processes.filePath("4242/comm"), "screen\n");
    ASSERT_TRUE(QFile::link(port, processes.filePath("4242/fd/3")));
    ASSERT_TRUE(QFile::link("/dev/null", processes.filePath("4242/fd/0")));
    EXPECT_EQ(PortState(port, {locks.path()}, processes.path()).toStdString(),
              "in use by process 4242 (screen)");
    EXPECT_EQ(PortState(device, {locks.path()}, processes.path()).toStdString(), "free");
}

TEST(PortLock, LockFileNamedAfterTheDevicePathAsTheSerialPortNamesIt) {
    EXPECT_EQ(serial::LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
    EXPECT_EQ(serial::LockFileName("/dev/pts/3"), "LCK..pts_3");
    EXPECT_EQ(serial::LockFileName("ttyS1"), "LCK..ttyS1");
}
