#pragma once

// The serial link of the system the program is built for: on Windows its own serial calls
// (Win32SerialLink), elsewhere the POSIX device, opened and locked through Qt's serial port
// (PosixSerialLink). The program names this one type; nothing else knows which was picked.
#ifdef _WIN32
#include "link/Win32SerialLink.h"
using PlatformSerialLink = Win32SerialLink;
#else
#include "link/PosixSerialLink.h"
using PlatformSerialLink = PosixSerialLink;
#endif
