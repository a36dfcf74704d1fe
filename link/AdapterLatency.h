#pragma once

#include <QString>
#include <optional>
#include <string>

namespace serial {

// The latency timer of a USB serial adapter. The adapter's chip keeps the bytes it receives from
// the box until a USB packet's worth (62 bytes) has gathered or its timer runs out. The box's
// reply to a block is 3 bytes, so on every block it waits in the chip for up to the timer: 16 ms
// by default, against a block's 89 ms on the line.
struct AdapterLatency {
    // Where the timer is set, which decides the words that tell the technician how to lower it.
    enum class Setting {
        // Linux: a file of the adapter's driver, `location`, that takes the timer in ms.
        DriverFile,
        // Windows: the port's advanced settings in Device Manager; `location` is the name
        // Device Manager shows for the port, where the driver gave one.
        DeviceManager,
    };

    int timerMs = 0;
    Setting setting = Setting::DriverFile;
    std::string location;
};

// A timer up to this long costs a block no more than the line's own jitter: nothing to say.
inline constexpr int SlowLatencyMs = 2;

// The latency timer of the adapter behind `port` (a device path on Linux, "COM5" on Windows),
// where the system tells it: on Linux its driver's, on Windows the setting of FTDI's driver.
// Nothing for a port without one (a pseudo-terminal, a built-in port).
std::optional<AdapterLatency> PortLatency(const QString& port);

}  // namespace serial
