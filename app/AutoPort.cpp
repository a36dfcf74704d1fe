/*
 * Picks the serial port a run opens. ChoosePort weighs --port against the Link/Port setting and
 * its problem. Only when the result is auto with no problem does it call listPorts and pass the
 * list to ChooseAutoPort. ChooseAutoPort drops console ports and prefers ports with a vendor id.
 * It returns either one port name or the auto name with a message naming what it found.
 */
#include "app/AutoPort.h"

#include <QStringList>

AutoPortChoice ChooseAutoPort(const std::vector<PortRecord>& ports) {
    std::vector<const PortRecord*> adapters;
    QStringList consoles;
    for (const PortRecord& port : ports) {
        if (port.console) {
            consoles << port.name;
        } else if (port.vendorId) {
            adapters.push_back(&port);
        }
    }
    std::vector<const PortRecord*> candidates = adapters;
    if (candidates.empty()) {
        for (const PortRecord& port : ports) {
            if (!port.console) {
                candidates.push_back(&port);
            }
        }
    }
    // Example: ttyS0 beside one ttyUSB0 with a vendor id gives adapters = {ttyUSB0}, so ttyUSB0 is
    // taken and ttyS0 is never looked at.
    if (candidates.size() == 1) {
        return {candidates.front()->name, {}};
    }
    // Reached only when every listed port is a console, so the message names those consoles as the
    // reason auto took none.
    if (candidates.empty() && !consoles.isEmpty()) {
        return {AutoPortName,
                QStringLiteral("no serial port is present but the kernel's console (%1), which "
                               "auto leaves alone (plug the adapter in, or give the port with "
                               "--port)")
                    .arg(consoles.join(QStringLiteral(", ")))
                    .toStdString()};
    }
    if (candidates.empty()) {
        return {AutoPortName,
                "no serial port is present (plug the adapter in, or give the port with --port)"};
    }
    QStringList names;
    for (const PortRecord* port : candidates) {
        names << port->name;
    }
    // Example: two adapters give "2 USB serial adapters are present (ttyUSB0, ttyUSB1)". The
    // plainer wording marks candidates that came from the fallback.
    const QString kind =
        adapters.empty() ? QStringLiteral("serial ports") : QStringLiteral("USB serial adapters");
    return {AutoPortName, QStringLiteral("%1 %2 are present (%3): give one with --port")
                              .arg(candidates.size())
                              .arg(kind, names.join(QStringLiteral(", ")))
                              .toStdString()};
}

PortChoice ChoosePort(const std::optional<QString>& given, const ProgramSettings& settings,
                      const std::function<std::vector<PortRecord>()>& listPorts,
                      const QStringList& consoles) {
    // The setting and its own problem are the start. Any --port other than setting-or-auto
    // replaces both. setting-or-auto turns into auto only when the setting is its default;
    // otherwise the setting stands.
    PortChoice choice{settings.Port, settings.PortProblem, {}};
    const bool settingOrAuto = given && *given == SettingOrAutoPortName;
    if (given && !settingOrAuto) {
        choice = {*given, {}, {}};
    } else if (settingOrAuto && settings.PortIsDefault) {
        choice = {AutoPortName, {}, {}};
    }
    // A settings problem keeps auto from reading the port list. taken is filled only when auto
    // really picked a port.
    if (choice.port == AutoPortName && choice.problem.empty()) {
        AutoPortChoice chosen = ChooseAutoPort(listPorts());
        choice.port = chosen.port;
        choice.problem = std::move(chosen.problem);
        if (choice.problem.empty()) {
            choice.taken = choice.port;
        }
    } else if (!given && settings.PortIsDefault && IsConsole(choice.port, consoles)) {
        choice.problem =
            "it is the kernel's console, and neither --port nor the Link/Port setting names the "
            "box's port: give it with --port (--list-ports lists the ports) or set Link/Port";
    }
    return choice;
}
