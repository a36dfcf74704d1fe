// --port auto: which port is taken from the ports the system lists, and the problem line when
// there is no one port to take. The port lists are as Linux and Windows report them for the
// machines a technician meets: the system of the test may have no ports at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/AutoPort.h"
#include "tests/support/PackageFolder.h"

namespace {

// Builds a port as the system lists it: a product id goes with the vendor id only when a vendor is
// given, and every port is free.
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
// Windows gives its built-in port a description, though still no USB identifiers.
const PortRecord WindowsBuiltIn = Port("COM1", std::nullopt, "Communications Port");
// USB serial adapters: an FTDI and a CH340.
const PortRecord LinuxFtdi = Port("/dev/ttyUSB0", 0x0403, "FT232R USB UART");
const PortRecord LinuxCh340 = Port("/dev/ttyUSB1", 0x1a86, "USB Serial");
const PortRecord WindowsFtdi = Port("COM5", 0x0403, "USB Serial Port");
const PortRecord WindowsCh340 = Port("COM12", 0x1a86, "USB-SERIAL CH340");

}  // namespace

// Each row runs ChooseAutoPort on the ports alone. The rows expect an adapter beside built-in
// ports to be taken, a built-in port to be taken when it is the one port, and two or more
// candidates to be refused with their count and names.
TEST(AutoPort, TakesTheOneAdapterOrRefusesNamingThePorts) {
    struct Row {
        const char* name;
        std::vector<PortRecord> ports;
        // The port taken, or empty for a refusal.
        QString taken;
        std::string problem;
    };
    // A refusal counts only the ports of its kind: three ports with two adapters read "2 USB
    // serial adapters", and the built-in port is left out.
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
        // SCOPED_TRACE puts the row's name on any failure inside the loop, since the rows share
        // one test.
        SCOPED_TRACE(row.name);
        const AutoPortChoice choice = ChooseAutoPort(row.ports);
        // The problem is compared even when a port is taken, where it must be empty.
        EXPECT_EQ(choice.problem, row.problem);
        // A refusal keeps the name as given, so that the problem line reads "cannot open auto".
        EXPECT_EQ(choice.port, row.taken.isEmpty() ? QString(AutoPortName) : row.taken);
    }
}

namespace {

// The kernel's consoles as Linux lists them in /proc/consoles.
const char* const SerialConsole =
    "ttyS0                -W- (EC p a)    4:64\n"
    "tty0                 -WU (E  p  )    4:1\n";
// Only tty0 is listed, so none of the rows' serial ports is a console.
const char* const ScreenConsole = "tty0                 -WU (EC p  )    4:1\n";
// The console is on a USB adapter, and auto must pass it over just as it passes over a built-in
// one.
const char* const AdapterConsole = "ttyUSB0              -W- (EC p a)  188:0\n";

// The settings as ReadSettings gives them: nothing set, or Link/Port set to `port`.
ProgramSettings Unset() {
    // The default port with PortIsDefault set, as when neither the settings nor the command line
    // name one.
    ProgramSettings settings;
    settings.Port = "/dev/ttyS0";
    settings.PortIsDefault = true;
    return settings;
}

// A named port that is never marked as the default; a problem may come with it, as for an empty
// setting.
ProgramSettings LinkPort(const char* port, std::string problem = {}) {
    ProgramSettings settings;
    settings.Port = port;
    settings.PortProblem = std::move(problem);
    return settings;
}

}  // namespace

TEST(AutoPort, KernelConsolesAreReadFromTheirListAndKnownUnderAnyName) {
    support::TempFolder folder;
    // The list is written to a temporary file, so the test never reads the machine's own
    // /proc/consoles.
    ASSERT_TRUE(folder.Write("consoles", SerialConsole));
    const QString list = QString::fromStdString((folder.Path() / "consoles").string());
    // Each console's first column becomes a device path under /dev, in the order of the list.
    EXPECT_EQ(KernelConsoles(list), QStringList({"/dev/ttyS0", "/dev/tty0"}));
    // A list that cannot be read gives no consoles rather than a failure.
    EXPECT_EQ(KernelConsoles(list + ".missing"), QStringList()) << "no list: no consoles";
    // A link to the console's device (/dev/serial0 on some boards) is the console too.
    ASSERT_TRUE(folder.Write("ttyS0", ""));
    // serial0 is a symbolic link to ttyS0 within the folder, and IsConsole is expected to follow
    // it to the listed file.
    std::filesystem::create_symlink(folder.Path() / "ttyS0", folder.Path() / "serial0");
    const QStringList consoles{QString::fromStdString((folder.Path() / "ttyS0").string())};
    EXPECT_TRUE(IsConsole(QString::fromStdString((folder.Path() / "serial0").string()), consoles));
    // A name that is neither listed nor linked to a listed one is no console.
    EXPECT_FALSE(IsConsole("/dev/ttyUSB0", consoles));
}

// Which port a run opens, by --port, the Link/Port setting and the kernel's consoles (read from a
// list in a temporary folder, as /proc/consoles would be read), and what standard error is told.
TEST(AutoPort, APortIsChosenByTheCommandLineTheSettingAndTheConsoles) {
    // A second built-in port, and a CH340 on ttyUSB1 for the AdapterConsole row to take.
    const PortRecord serial1 = Port("/dev/ttyS1");
    const PortRecord ch340 = Port("/dev/ttyUSB1", 0x1a86, "USB Serial");
    // Expected when the default port, with nothing naming it, is the console: the port is still
    // reported, but with this problem.
    const std::string defaultIsConsole =
        "it is the kernel's console, and neither --port nor the Link/Port setting names the box's "
        "port: give it with --port (--list-ports lists the ports) or set Link/Port";
    // given is the --port value, or none when it is absent; port, problem and taken are what
    // ChoosePort must return.
    struct Row {
        const char* name;
        std::optional<QString> given;
        ProgramSettings settings;
        const char* consoles;
        std::vector<PortRecord> ports;
        QString port;
        std::string problem;
        // What auto took, for standard error.
        QString taken;
    };
    // The rows run from the default port, through --port and the setting naming the console, to
    // auto and setting-or-auto. A console named outright is accepted, one reached by default is
    // not, and auto skips it among the listed ports.
    const Row rows[] = {
        {"the first port by default, the console: not opened",
         std::nullopt,
         Unset(),
         SerialConsole,
         {LinuxBuiltIn},
         "/dev/ttyS0",
         defaultIsConsole,
         ""},
        {"the first port by default, no console",
         std::nullopt,
         Unset(),
         ScreenConsole,
         {LinuxBuiltIn},
         "/dev/ttyS0",
         "",
         ""},
        {"the console named with --port",
         QString("/dev/ttyS0"),
         Unset(),
         SerialConsole,
         {LinuxBuiltIn},
         "/dev/ttyS0",
         "",
         ""},
        {"the console named by the setting",
         std::nullopt,
         LinkPort("/dev/ttyS0"),
         SerialConsole,
         {LinuxBuiltIn},
         "/dev/ttyS0",
         "",
         ""},
        {"auto beside the console takes the adapter",
         QString("auto"),
         Unset(),
         SerialConsole,
         {LinuxBuiltIn, LinuxFtdi},
         "/dev/ttyUSB0",
         "",
         "/dev/ttyUSB0"},
        {"auto takes the built-in port that is not the console",
         QString("auto"),
         Unset(),
         SerialConsole,
         {LinuxBuiltIn, serial1},
         "/dev/ttyS1",
         "",
         "/dev/ttyS1"},
        {"auto with the console alone",
         QString("auto"),
         Unset(),
         SerialConsole,
         {LinuxBuiltIn},
         "auto",
         "no serial port is present but the kernel's console (/dev/ttyS0), which auto leaves "
         "alone (plug the adapter in, or give the port with --port)",
         ""},
        {"Link/Port=auto passes over an adapter that is the console",
         std::nullopt,
         LinkPort("auto"),
         AdapterConsole,
         {LinuxBuiltIn, LinuxFtdi, ch340},
         "/dev/ttyUSB1",
         "",
         "/dev/ttyUSB1"},
        {"--port auto typed in a console goes over the setting",
         QString("auto"),
         LinkPort("/dev/ttyUSB7"),
         ScreenConsole,
         {LinuxFtdi},
         "/dev/ttyUSB0",
         "",
         "/dev/ttyUSB0"},
        {"a menu entry's setting-or-auto takes the setting",
         QString("setting-or-auto"),
         LinkPort("/dev/ttyUSB7"),
         ScreenConsole,
         {LinuxFtdi},
         "/dev/ttyUSB7",
         "",
         ""},
        {"a menu entry's setting-or-auto, nothing set: auto",
         QString("setting-or-auto"),
         Unset(),
         SerialConsole,
         {LinuxBuiltIn, LinuxFtdi},
         "/dev/ttyUSB0",
         "",
         "/dev/ttyUSB0"},
        {"a menu entry's setting-or-auto, the setting auto",
         QString("setting-or-auto"),
         LinkPort("auto"),
         ScreenConsole,
         {LinuxFtdi},
         "/dev/ttyUSB0",
         "",
         "/dev/ttyUSB0"},
        {"a menu entry's setting-or-auto, the setting empty",
         QString("setting-or-auto"),
         LinkPort("", "the Link/Port setting is empty; set a device"),
         ScreenConsole,
         {LinuxFtdi},
         "",
         "the Link/Port setting is empty; set a device",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row, so each row's consoles list stands alone.
        support::TempFolder folder;
        ASSERT_TRUE(folder.Write("consoles", row.consoles));
        const QStringList consoles =
            KernelConsoles(QString::fromStdString((folder.Path() / "consoles").string()));
        bool listed = false;
        // Lists the row's ports with each one marked as a console or not by IsConsole, and records
        // that the list was asked for.
        const auto listPorts = [&] {
            listed = true;
            std::vector<PortRecord> ports = row.ports;
            for (PortRecord& port : ports) {
                port.console = IsConsole(port.name, consoles);
            }
            return ports;
        };
        const PortChoice choice = ChoosePort(row.given, row.settings, listPorts, consoles);
        EXPECT_EQ(choice.port, row.port);
        EXPECT_EQ(choice.problem, row.problem);
        EXPECT_EQ(choice.taken, row.taken);
        // Listing happens only when auto is in play: a port taken by auto, or a refusal that
        // leaves the port as "auto". The setting-or-auto row with an empty setting never lists.
        EXPECT_EQ(listed, !row.taken.isEmpty() || row.port == AutoPortName)
            << "the ports are listed for auto alone";
    }
}
