#pragma once

#include <QString>
#include <string>
#include <vector>

#include "link/PortList.h"

// --port auto (or Link/Port=auto): the port of the one serial adapter that is present, so that a
// technician who started the program from a menu or a file manager types no port name.

// The port name that stands for this choice.
inline constexpr const char* AutoPortName = "auto";

struct AutoPortChoice {
    // The port to open; "auto" itself when there is no one port to take.
    QString port;
    // Why no port was taken, naming the ports there are, for the port problem line; empty when
    // one was.
    std::string problem;
};

// The USB serial adapters are the candidates when there are any, and otherwise every serial
// port: a machine's built-in port (COM1, /dev/ttyS0) beside one adapter does not stand in the
// adapter's way, and a machine whose only port is a built-in one, or one a driver makes without
// USB identifiers, still has its one port taken. One candidate is taken; none or several are a
// problem, and the listing shows which ports there are.
AutoPortChoice ChooseAutoPort(const std::vector<PortRecord>& ports);
