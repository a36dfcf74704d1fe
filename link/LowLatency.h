#pragma once

#include <QString>
#include <optional>

#include "link/AdapterLatency.h"

namespace serial {

// The low-latency mode of a serial device's driver, asked for while the link has the device and
// put back as it was found when the link lets it go.
//
// In that mode the driver hands received bytes on at once, and the driver of FTDI's adapters also
// sets the adapter's latency timer to 1 ms, so that the box's 3-byte reply to each block does not
// wait 16 ms in the adapter. A device without the mode (a pseudo-terminal) or whose driver
// refuses it is used as before, without a word.
class LowLatency {
public:
    // Asks the driver of the device open on `fd` for the mode, unless it is on already.
    void Request(int fd);

    // Puts the mode back as Request found it, if Request changed it. Best effort: a device that
    // has gone refuses at once, and nothing waits for it.
    void Restore(int fd);

private:
    bool changed_ = false;
};

// Where the kernel shows its devices.
inline constexpr char SysfsRoot[] = "/sys";

// The latency timer that the driver of `device` reports under `sysfsRoot`, found by the name the
// device resolves to (a /dev/serial/by-id/ link leads to its /dev/ttyUSBn); nothing where the
// driver has no such timer.
std::optional<AdapterLatency> DriverLatency(const QString& device,
                                            const QString& sysfsRoot = SysfsRoot);

}  // namespace serial
