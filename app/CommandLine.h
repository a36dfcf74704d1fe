#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <vector>

#include "session/ImageDigest.h"
#include "session/Program.h"

// What the program's command line asks for. It is read before the window system is reached, so
// that --help, --version and a wrong argument are answered without a display.
struct CommandLine {
    // Set when the program ends at once, without a window: the text it prints, whether on
    // standard error (a wrong argument) or standard output (--help, --version), and its status.
    struct Ending {
        QString Text;
        bool OnStandardError = false;
        int ExitStatus = 0;
    };

    std::optional<Ending> EndNow;
    // --port DEVICE: the serial device for this run, in place of the Link/Port setting.
    std::optional<QString> Port;
    // --no-window: the same run without a window and without a display.
    bool NoWindow = false;
    // --list-ports: list the system's serial ports and end.
    bool ListPorts = false;
    // --record FILE: append the run's record to FILE, named exactly as the system passed it.
    std::optional<std::filesystem::path> RecordFile;
    // FOLDER: the package folder, read as the current folder would be (PackageFolderArgument.h);
    // without it, the current folder.
    std::optional<std::filesystem::path> Folder;
    // --choose-folder: without FOLDER, and where the current folder holds no install.inc, the
    // technician chooses the package folder in the system's folder dialog.
    bool ChooseFolder = false;
    // --station: a bench of ports, box after box on each (station/): the ports given with --port,
    // as often as it is given (Ports; none: every serial adapter present), and --boxes N finished
    // boxes before it ends.
    bool Station = false;
    QStringList Ports;
    std::optional<int> Boxes;
    // How a station runs each box, one run without a window: --events, the run's events as JSON
    // lines on standard output in place of the transcript; --after-box, first greet until the
    // last box has gone.
    bool Events = false;
    bool AfterBox = false;
    // --image-sha256, as often as given: the images a station read at its start, which the run
    // sends or refuses.
    std::vector<digest::ExpectedImage> ExpectedImages;
    // --database CONNINFO: every box run's record also goes to this PostgreSQL database (in
    // place of the Records/Database setting); checked to hold no password.
    std::optional<QString> Database;
    // --station-name NAME: the name the records give the station or PC; the host's by default.
    std::optional<QString> StationName;
    // --send-records: deliver what waits in the record file to the database, and end.
    bool SendRecords = false;
    // How a station runs each box: --run UUID, the run's id in its record.
    std::optional<QString> Run;
};

// The program's arguments, its name first, exactly as the system passed them: on Linux the bytes
// of argv, which need not be UTF-8; on Windows the command line in wide characters, which the
// narrow argv would have squeezed through the ANSI code page.
std::vector<std::filesystem::path> ProgramArguments(int argc, char* argv[]);

// Reads the arguments, the program's name first, as ProgramArguments gives them. A FOLDER that
// names no folder is a wrong command line.
CommandLine ReadCommandLine(const std::vector<std::filesystem::path>& arguments);
