#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "link/PortList.h"

// --port auto (or Link/Port=auto): the port of the one serial adapter that is present, so that a
// technician who started the program from a menu or a file manager types no port name.

// The port name that stands for this choice.
inline constexpr const char* AutoPortName = "auto";
// --port setting-or-auto, for the menu entries: the Link/Port setting where the user or the
// system set one, and auto only where neither did. A technician's --port auto in a console
// still goes over the setting.
inline constexpr const char* SettingOrAutoPortName = "setting-or-auto";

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
// problem, and the listing shows which ports there are. A port that is the kernel's console is
// never a candidate: the kernel writes to it, and a getty may answer on it.
AutoPortChoice ChooseAutoPort(const std::vector<PortRecord>& ports);

// The port a run opens, from --port (`given`) and the settings, and what standard error is told
// about the choice.
struct PortChoice {
    QString port;
    // Why the port is not to be opened, for the port problem line; empty when it may be tried.
    std::string problem;
    // The port auto took, for a line on standard error; empty when auto took none or was not
    // asked for.
    QString taken;
};

// `listPorts` is asked only when auto is; `consoles` are the kernel's consoles (KernelConsoles).
// The first port of the system, taken only because nothing named another, is not opened when it
// is the kernel's console; a console named by --port or by the setting is.
PortChoice ChoosePort(const std::optional<QString>& given, const ProgramSettings& settings,
                      const std::function<std::vector<PortRecord>()>& listPorts,
                      const QStringList& consoles);
