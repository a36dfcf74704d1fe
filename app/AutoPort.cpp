#include "app/AutoPort.h"

#include <QStringList>

AutoPortChoice ChooseAutoPort(const std::vector<PortRecord>& ports) {
    std::vector<const PortRecord*> adapters;
    for (const PortRecord& port : ports) {
        if (port.vendorId) {
            adapters.push_back(&port);
        }
    }
    std::vector<const PortRecord*> candidates = adapters;
    if (candidates.empty()) {
        for (const PortRecord& port : ports) {
            candidates.push_back(&port);
        }
    }
    if (candidates.size() == 1) {
        return {candidates.front()->name, {}};
    }
    if (candidates.empty()) {
        return {AutoPortName,
                "no serial port is present (plug the adapter in, or give the port with --port)"};
    }
    QStringList names;
    for (const PortRecord* port : candidates) {
        names << port->name;
    }
    const QString kind =
        adapters.empty() ? QStringLiteral("serial ports") : QStringLiteral("USB serial adapters");
    return {AutoPortName, QStringLiteral("%1 %2 are present (%3): give one with --port")
                              .arg(candidates.size())
                              .arg(kind, names.join(QStringLiteral(", ")))
                              .toStdString()};
}
