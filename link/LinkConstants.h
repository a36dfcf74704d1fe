#pragma once

#include <chrono>

namespace serial {

using std::chrono::milliseconds;

inline constexpr int BaudRate = 115200;

// A receive waits this long for its first byte, and this long between later bytes.
inline constexpr milliseconds ReceiveWindow{200};

// A send gives up once this long has passed without the device accepting a byte.
inline constexpr milliseconds SendLimit{500};

// A send that waits for the device to take bytes looks again at least this often. A device may
// make room without waking whoever waits for it (a pseudo-terminal does, now and then), and such
// room must count as progress when it comes, not when the send limit is about to pass.
inline constexpr milliseconds SendPollStep{10};

// How long the link gives way after a hand-over (SerialLink::GiveWayToOutput): ample for the
// system to carry the bytes on, and short against a block frame's 89 ms on the line.
inline constexpr milliseconds GiveWayTime{2};

// Period of the drain that throws away unsolicited input between receives.
inline constexpr milliseconds DrainPeriod{50};

// Size of the driver's queues in each direction, bytes.
inline constexpr int QueueSize = 2048;

}  // namespace serial
