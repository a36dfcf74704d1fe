/*
 * Opens the line the simulated box talks on: a new pseudo-terminal whose peer path the downloader
 * opens, or an existing serial device. Either is put in raw mode with reads that return at once,
 * and any failure goes to Fail with a message.
 */
#include "sim/BoxLine.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "sim/SimLog.h"

namespace sim {

namespace {

// Raw mode: every byte passes unchanged, nothing is echoed, nothing is a signal.
void MakeRaw(int fd, bool realLine) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        Fail("cannot read the line settings");
    }
    cfmakeraw(&tio);
    if (realLine) {
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        // CLOCAL ignores the modem control lines and CREAD enables receiving; one stop bit and no
        // hardware flow control.
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cflag &= ~CSTOPB;
#ifdef CRTSCTS
        tio.c_cflag &= ~CRTSCTS;
#endif
    }
    // With VMIN and VTIME both zero, a read returns at once with whatever is there, even nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        Fail("cannot set the line to raw mode");
    }
}

}  // namespace

BoxLine OpenPseudoTerminal() {
    BoxLine line;
    line.Fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (line.Fd < 0 || grantpt(line.Fd) != 0 || unlockpt(line.Fd) != 0) {
        Fail("cannot open a pseudo-terminal");
    }
    const char* name = ptsname(line.Fd);
    if (name == nullptr) {
        Fail("cannot name the pseudo-terminal");
    }
    line.Path = name;
    line.HeldPeer = open(name, O_RDWR | O_NOCTTY);
    if (line.HeldPeer < 0) {
        Fail("cannot open " + line.Path);
    }
    // Raw mode is set on the peer, the side whose path the downloader opens.
    MakeRaw(line.HeldPeer, false);
    return line;
}

BoxLine OpenDevice(const std::string& path) {
    BoxLine line;
    line.Path = path;
    line.Fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line.Fd < 0) {
        Fail("cannot open " + path);
    }
    MakeRaw(line.Fd, true);
    // Discards bytes already waiting in either direction, so the run starts on an empty line.
    tcflush(line.Fd, TCIOFLUSH);
    return line;
}

}  // namespace sim
