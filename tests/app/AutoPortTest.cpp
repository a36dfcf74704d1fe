// --port auto: which port is taken from the ports the system lists, and the problem line when
// there is no one port to take. The port lists are as Linux and Windows report them for the
// machines a technician meets: the system of the test may have no ports at all.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/AutoPort.h"

namespace {

PortRecord Port(const char* name, std::optional<quint16> vendor = std::nullopt,
                const char* description = "") {
    PortRecord port;
    port.name = name;
    port.description = description;
    port.vendorId = vendor;
    if (vendor) {
        port.productId = 0x6001;
    }
    port.state = "free";
    return port;
}

// Built-in ports, as the systems list them: no USB identifiers.
const PortRecord LinuxBuiltIn = Port("/dev/ttyS0");
const PortRecord WindowsBuiltIn = Port("COM1", std::nullopt, "Communications Port");
// USB serial adapters: an FTDI and a CH340.
const PortRecord LinuxFtdi = Port("/dev/ttyUSB0", 0x0403, "FT232R USB UART");
const PortRecord LinuxCh340 = Port("/dev/ttyUSB1", 0x1a86, "USB Serial");
const PortRecord WindowsFtdi = Port("COM5", 0x0403, "USB Serial Port");
const PortRecord WindowsCh340 = Port("COM12", 0x1a86, "USB-SERIAL CH340");

}  // namespace

TEST(AutoPort, TakesTheOneAdapterOrRefusesNamingThePorts) {
    struct Row {
        const char* name;
        std::vector<PortRecord> ports;
        // The port taken, or empty for a refusal.
        QString taken;
        std::string problem;
    };
    const Row rows[] = {
        {"no ports at all",
         {},
         "",
         "no serial port is present (plug the adapter in, or give the port with --port)"},
        {"one adapter on Linux", {LinuxFtdi}, "/dev/ttyUSB0", ""},
        {"one adapter on Windows", {WindowsFtdi}, "COM5", ""},
        {"an adapter beside a built-in port, on Linux",
         {LinuxBuiltIn, LinuxFtdi},
         "/dev/ttyUSB0",
         ""},
        {"an adapter beside a built-in port, on Windows",
         {WindowsBuiltIn, WindowsFtdi},
         "COM5",
         ""},
        {"only a built-in port", {WindowsBuiltIn}, "COM1", ""},
        {"two adapters, on Linux",
         {LinuxBuiltIn, LinuxFtdi, LinuxCh340},
         "",
         "2 USB serial adapters are present (/dev/ttyUSB0, /dev/ttyUSB1): give one with --port"},
        {"two adapters, on Windows",
         {WindowsBuiltIn, WindowsCh340, WindowsFtdi},
         "",
         "2 USB serial adapters are present (COM12, COM5): give one with --port"},
        {"two ports without USB identifiers",
         {WindowsBuiltIn, Port("COM2")},
         "",
         "2 serial ports are present (COM1, COM2): give one with --port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AutoPortChoice choice = ChooseAutoPort(row.ports);
        EXPECT_EQ(choice.problem, row.problem);
        // A refusal keeps the name as given, so that the problem line reads "cannot open auto".
        EXPECT_EQ(choice.port, row.taken.isEmpty() ? QString(AutoPortName) : row.taken);
    }
}
