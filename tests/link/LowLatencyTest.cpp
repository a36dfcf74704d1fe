// The driver's low-latency mode while the link has a real serial device, and the latency timer
// that a USB serial adapter's driver reports.

#include "link/LowLatency.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <optional>

#include "link/PosixSerialLink.h"
#include "tests/support/PseudoTerminal.h"

namespace {

// A serial port of the machine's own, whose driver keeps the mode.
constexpr char RealDevice[] = "/dev/ttyS0";

std::optional<bool> LowLatencyOn(int fd) {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        return std::nullopt;
    }
    return (settings.flags & ASYNC_LOW_LATENCY) != 0;
}

bool SetLowLatency(int fd, bool on) {
    serial_struct settings{};
    if (::ioctl(fd, TIOCGSERIAL, &settings) != 0) {
        return false;
    }
    settings.flags = on ? settings.flags | ASYNC_LOW_LATENCY : settings.flags & ~ASYNC_LOW_LATENCY;
    return ::ioctl(fd, TIOCSSERIAL, &settings) == 0 && LowLatencyOn(fd) == on;
}

void Write(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

}  // namespace

// Found off, the mode is on while the link has the device and off again after; found on, the
// link leaves it on. The test watches through a descriptor of its own.
TEST(LowLatency, OnWhileTheLinkHasARealDeviceAndAsFoundAfter) {
    const int fd = ::open(RealDevice, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        GTEST_SKIP() << RealDevice << " cannot be opened here: " << std::strerror(errno);
    }
    const std::optional<bool> original = LowLatencyOn(fd);
    if (!original) {
        ::close(fd);
        GTEST_SKIP() << RealDevice << " has no serial settings: " << std::strerror(errno);
    }
    for (const bool found : {false, true}) {
        SCOPED_TRACE(found ? "found on" : "found off");
        ASSERT_TRUE(SetLowLatency(fd, found));
        {
            PosixSerialLink link(RealDevice);
            if (!link.OpenLink()) {
                SetLowLatency(fd, *original);
                ::close(fd);
                GTEST_SKIP() << "the link cannot open " << RealDevice << ": " << link.Problem();
            }
            EXPECT_EQ(LowLatencyOn(fd), true);
            // A built-in port has no adapter, and so no timer.
            EXPECT_FALSE(link.Latency().has_value());
        }
        EXPECT_EQ(LowLatencyOn(fd), found);
    }
    SetLowLatency(fd, *original);
    ::close(fd);
}

// A pseudo-terminal has no such mode: the link opens it as before, with nothing to say.
TEST(LowLatency, APseudoTerminalOpensAsBeforeWithoutATimer) {
    PseudoTerminal box;
    PosixSerialLink link(QString::fromStdString(box.SlavePath()));
    ASSERT_TRUE(link.OpenLink());
    EXPECT_EQ(link.Problem(), "");
    EXPECT_FALSE(link.Latency().has_value());
    ASSERT_TRUE(link.PutText("ok"));
    EXPECT_EQ(box.Read(2, std::chrono::milliseconds(500)), "ok");
}

// The driver's file is found by the name the device resolves to: a technician names the adapter
// by its stable link, and the driver by its tty.
TEST(DriverLatency, TheTimerOfTheDeviceTheNameResolvesTo) {
    QTemporaryDir sysfs;
    QTemporaryDir dev;
    const QString devices = sysfs.filePath("bus/usb-serial/devices/");
    Write(devices + "ttyUSB0/latency_timer", "16\n");
    Write(devices + "ttyUSB3/latency_timer", "1\n");
    Write(devices + "ttyUSB5/latency_timer", "not a number\n");
    Write(dev.filePath("ttyUSB3"), "");
    const QString stable = dev.filePath("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    ASSERT_TRUE(QFile::link(dev.filePath("ttyUSB3"), stable));

    struct Row {
        QString device;
        std::optional<int> timerMs;
        QString file;
    };
    const Row rows[] = {
        {"/dev/ttyUSB0", 16, devices + "ttyUSB0/latency_timer"},
        {stable, 1, devices + "ttyUSB3/latency_timer"},
        {"/dev/ttyUSB5", std::nullopt, {}},
        {"/dev/ttyS0", std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device.toStdString());
        const auto latency = serial::DriverLatency(row.device, sysfs.path());
        ASSERT_EQ(latency.has_value(), row.timerMs.has_value());
        if (latency) {
            EXPECT_EQ(latency->timerMs, *row.timerMs);
            EXPECT_EQ(latency->setting, serial::AdapterLatency::Setting::DriverFile);
            EXPECT_EQ(latency->location, row.file.toStdString());
        }
    }
}
