#pragma once

// The box's end of the serial line: one side of a new pseudo-terminal pair, or a real device.

#include <string>

namespace sim {

struct BoxLine {
    int Fd = -1;
    int HeldPeer = -1;  // our own descriptor of the downloader's end of a pseudo-terminal
    std::string Path;   // what the downloader opens
};

// A new pseudo-terminal pair; the box keeps the downloader's end open too, so that the line does
// not hang up when the downloader closes it, and the next run of the downloader can open it.
BoxLine OpenPseudoTerminal();
// A real serial device at 115200 8N1, raw, without flow control, its queues emptied.
BoxLine OpenDevice(const std::string& path);

}  // namespace sim
