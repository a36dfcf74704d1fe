// A slow USB serial adapter is pointed out once a run, before the first greeting: on standard
// error, in the log where the system cannot lower the timer itself, and in the run's record. A
// port without such a timer, or with a short one, leaves every word of the run as it was.

#include "session/LatencyHint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link/LowLatency.h"
#include "session/RunRecord.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/ScriptedRun.h"

using namespace scripted;

namespace {

constexpr int Blocks = 12;
using Latency = std::optional<serial::AdapterLatency>;

struct HintedRun {
    std::vector<std::string> log;
    std::string problems;
    QJsonObject record;
};

// A whole upgrade of a scripted box, the hint watching its stages as the program's does.
HintedRun Upgrade(const std::function<Latency()>& latency, bool inLog) {
    PackageFolder package(HeadArea + Blocks * BlockSize);
    ScriptedLink link;
    link.script = AcknowledgeAndIdentify() + AcceptAndReport(Blocks);
    support::RecordingDisplay display;
    support::FakeTimer timer;
    upgrade::Upgrader upgrader(link, display, timer, package.Path(), U"");
    std::ostringstream problems;
    RunRecord record("/dev/ttyUSB0", package.Path());
    LatencyHint hint(latency, "/dev/ttyUSB0", problems, inLog);
    upgrader.WatchStages(WatchRun(record, hint, display, upgrader));
    upgrader.Start();
    // The hint is given before the first greeting, and never again.
    const std::vector<std::string> beforeGreeting = display.log;
    upgrader.GreetingTick();
    EXPECT_TRUE(upgrader.Upgraded());
    EXPECT_EQ(std::vector<std::string>(display.log.begin(),
                                       display.log.begin() + std::ssize(beforeGreeting)),
              beforeGreeting);
    return {display.log, problems.str(),
            QJsonDocument::fromJson(record.Compose(upgrader, 0, "")).object()};
}

void Write(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

}  // namespace

TEST(LatencyHint, OnceBeforeTheFirstGreetingAndOnlyForASlowTimer) {
    const HintedRun plain = Upgrade([] { return Latency(); }, true);
    ASSERT_FALSE(plain.log.empty());
    EXPECT_EQ(plain.problems, "");
    EXPECT_FALSE(plain.record.contains("latencyMs"));
    EXPECT_FALSE(plain.record.contains("latencyHint"));

    // Linux: the driver's timer from a device tree of the test's own.
    QTemporaryDir sysfs;
    const QString timerFile = sysfs.filePath("bus/usb-serial/devices/ttyUSB0/latency_timer");
    const auto driver = [&] { return serial::DriverLatency("/dev/ttyUSB0", sysfs.path()); };
    // Windows: the setting of FTDI's driver.
    const auto registry = [](int timerMs) {
        return [timerMs] {
            return Latency(serial::AdapterLatency{
                timerMs, serial::AdapterLatency::Setting::DeviceManager, "USB Serial Port (COM5)"});
        };
    };

    struct Row {
        const char* name;
        QByteArray driverFile;  // empty: the Windows setting instead
        std::function<Latency()> latency;
        bool inLog;
        int timerMs;
        bool slow;
    };
    const Row rows[] = {
        {"driver at 16 ms", "16\n", driver, false, 16, true},
        {"driver at 1 ms", "1\n", driver, false, 1, false},
        {"driver at 3 ms", "3\n", driver, false, 3, true},
        {"Device Manager at 16 ms", {}, registry(16), true, 16, true},
        {"Device Manager at 2 ms", {}, registry(2), true, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.driverFile.isEmpty()) {
            Write(timerFile, row.driverFile);
        }
        const HintedRun run = Upgrade(row.latency, row.inLog);
        EXPECT_EQ(run.record["latencyMs"].toInt(-1), row.timerMs);
        if (!row.slow) {
            EXPECT_EQ(run.log, plain.log);
            EXPECT_EQ(run.problems, "");
            EXPECT_FALSE(run.record.contains("latencyHint"));
            continue;
        }
        const std::string text = run.record["latencyHint"].toString().toStdString();
        EXPECT_EQ(text, LatencyHintText("/dev/ttyUSB0", *row.latency(), Blocks));
        EXPECT_NE(text.find(" up to " + std::to_string(row.timerMs) + " ms a block"),
                  std::string::npos)
            << text;
        EXPECT_EQ(run.problems, "stb-downloader: " + text + "\n");
        std::vector<std::string> expected = plain.log;
        if (row.inLog) {
            // The first line of the log, so that the rest of it is as it always was.
            expected.insert(expected.begin(), text);
        }
        EXPECT_EQ(run.log, expected);
    }
}

TEST(LatencyHint, WhatTheTimerCostsAndWhereToLowerIt) {
    using Setting = serial::AdapterLatency::Setting;
    struct Row {
        const char* port;
        serial::AdapterLatency latency;
        int blocks;
        const char* text;
    };
    const Row rows[] = {
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
         {16, Setting::DriverFile, "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"},
         192,
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0: the USB serial adapter "
         "holds each reply of the box up to 16 ms (its latency timer): up to 16 ms a block, about "
         "3.1 s for this image's 192 blocks. Set it to 1 ms: echo 1 | sudo tee "
         "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (until the adapter is unplugged), or "
         "for good with the udev rule ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
         "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\" in "
         "/etc/udev/rules.d/99-usb-serial-latency.rules"},
        {"COM5",
         {16, Setting::DeviceManager, "USB Serial Port (COM5)"},
         37,
         "COM5: the USB serial adapter holds each reply of the box up to 16 ms (its latency "
         "timer): up to 16 ms a block, about 592 ms for this image's 37 blocks. Set it to 1 ms in "
         "Device Manager: Ports (COM & LPT) > USB Serial Port (COM5) > Properties > Port Settings "
         "> Advanced > Latency Timer (msec): 1, then unplug the adapter and plug it back in."},
        // Without the name Device Manager shows, the port's.
        {"COM12",
         {4, Setting::DeviceManager, ""},
         960,
         "COM12: the USB serial adapter holds each reply of the box up to 4 ms (its latency "
         "timer): up to 4 ms a block, about 3.8 s for this image's 960 blocks. Set it to 1 ms in "
         "Device Manager: Ports (COM & LPT) > the port COM12 > Properties > Port Settings > "
         "Advanced > Latency Timer (msec): 1, then unplug the adapter and plug it back in."},
        {"COM5", {2, Setting::DeviceManager, ""}, 960, ""},
        {"/dev/ttyUSB0", {0, Setting::DriverFile, "/sys/x"}, 960, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        EXPECT_EQ(LatencyHintText(row.port, row.latency, row.blocks), row.text);
    }
}
