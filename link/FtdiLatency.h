#pragma once

#include <QString>
#include <optional>

#include "link/AdapterLatency.h"

namespace serial {

// Where a registry lookup starts: the machine's keys, or the user's (for a test that must not
// change the machine's).
enum class RegistryHive { LocalMachine, CurrentUser };

// Where FTDI's driver keeps its adapters, one key for each adapter and its instance under it.
inline constexpr char FtdiDevicesKey[] = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The latency timer of the FTDI adapter behind `port` ("COM5", "com5" or "\\.\COM5"), as its
// driver keeps it: each <adapter>\<instance> key under `devicesKey` has "Device Parameters" with
// the values PortName and LatencyTimer, its name in Device Manager as FriendlyName, and while the
// adapter is plugged in, a key "Control". Adapters unplugged long ago keep their keys, and may
// have had the same port: the plugged-in ones count, or where none is marked so, every one that
// names the port; of those, the longest timer. Nothing where no FTDI adapter has that port.
std::optional<AdapterLatency> FtdiLatency(const QString& port,
                                          RegistryHive hive = RegistryHive::LocalMachine,
                                          const QString& devicesKey = FtdiDevicesKey);

}  // namespace serial
