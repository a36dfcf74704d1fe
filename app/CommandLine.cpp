/*
 * Turns the program's raw arguments into a CommandLine before any window exists. ProgramArguments
 * collects the arguments as the system passed them. ReadCommandLine converts them to text and lets
 * QCommandLineParser split them. It then checks each option's count, its value and the
 * combinations of options, stopping at the first problem with an Ending built by Wrong. Because
 * converting to text can lose bytes, the --record file and FOLDER are taken again from the native
 * arguments, walking the text list and the native list side by side, index for index.
 */
#include "app/CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "app/AutoPort.h"
#include "app/CommandLineHelp.h"
#include "app/PackageFolderArgument.h"
#include "app/Settings.h"
#include "records/Database.h"
#include "session/RunOptions.h"

#include <QUuid>
#include <utility>

#ifdef _WIN32
#include <windows.h>
// Needs <windows.h> first.
#include <shellapi.h>
#endif

namespace {

// Every wrong-argument message has one shape: the program's name, the problem, then a pointer to
// --help, ending in a newline.
QString Problem(const QString& text) {
    return QString("%1: %2; try %1 --help\n").arg(QString(ProgramName), text);
}

// The parser's own texts ("Missing value after '--port'.") as part of the one-line message.
QString Clause(QString text) {
    // Example: "Missing value after '--port'." becomes "missing value after '--port'", which reads
    // as a clause after the program's name. The emptiness check guards text[0].
    if (text.endsWith('.')) {
        text.chop(1);
    }
    if (!text.isEmpty()) {
        text[0] = text[0].toLower();
    }
    return text;
}

// A wrong command line is printed on standard error with UsageExitStatus, the status shared by
// every check in ReadCommandLine.
CommandLine::Ending Wrong(const QString& text) {
    return {Problem(text), true, UsageExitStatus};
}

// The argument as typed for an option name that the parser did not know.
QString AsTyped(const QStringList& arguments, const QString& name) {
    // Only arguments before a bare "--" are scanned. Both -name and --name match, and any "=value"
    // is cut off before comparing. The first match is returned with its dashes, so "-prot=x" is
    // named "-prot". Without a match the dashless name comes back.
    for (qsizetype i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
        QString bare = arguments[i].section('=', 0, 0);
        while (bare.startsWith('-')) {
            bare.remove(0, 1);
        }
        if (bare == name) {
            return arguments[i].section('=', 0, 0);
        }
    }
    return name;
}

// An argument as text for the parser.
QString ArgumentText(const std::filesystem::path& argument) {
#ifdef _WIN32
    // On Windows the native string is already wide and converts as it is. Elsewhere the bytes go
    // through QString::fromLocal8Bit, which is why the record file and FOLDER are read again from
    // the native arguments.
    return QString::fromStdWString(argument.native());
#else
    return QString::fromLocal8Bit(argument.native());
#endif
}

// Whether the option of this name (without its dashes) takes a value: the argument after it is
// that value, not FOLDER, whatever it looks like.
bool TakesValue(const QString& name) {
    // Each of the seven options declared with a value name in ReadCommandLine is listed. An option
    // left out here would have its separate value taken for FOLDER, or read as an option by
    // NativeRecordValue.
    static const QStringList names{option::Port,       option::Record,      option::Boxes,
                                   option::Database,   option::StationName, option::Run,
                                   option::ImageSha256};
    return names.contains(name);
}

// The value of --record as the system passed it. The parser reads the arguments as text, in which
// a byte that is not UTF-8 is lost, so the value is taken again from the argument that carried
// it: the one after the option, or the rest of the option after its '='. The values of the other
// options are passed over.
std::filesystem::path NativeRecordValue(const QStringList& texts,
                                        const std::vector<std::filesystem::path>& arguments) {
    using Native = std::filesystem::path::string_type;
    // texts holds one entry per native argument, so index i names the same argument in both lists.
    // Index 0, the program's name, is skipped, and the walk stops at "--".
    for (qsizetype i = 1; i < texts.size() && texts[i] != "--"; ++i) {
        if (!texts[i].startsWith('-')) {
            continue;
        }
        QString bare = texts[i].section('=', 0, 0);
        while (bare.startsWith('-')) {
            bare.remove(0, 1);
        }
        const bool joined = texts[i].contains('=');
        const auto at = static_cast<std::size_t>(i);
        if (bare == option::Record) {
            if (joined) {
                const Native& whole = arguments[at].native();
                // With --record=FILE the value is everything after the first '=' of the native
                // argument, so an '=' inside the name survives: "--record=a=b.json" gives
                // "a=b.json".
                return whole.substr(whole.find(Native::value_type('=')) + 1);
            }
            // With --record FILE the next native argument is the value. The size check keeps the
            // index in range and yields an empty path otherwise.
            return at + 1 < arguments.size() ? arguments[at + 1] : std::filesystem::path();
        }
        // Stepping over another option's separate value keeps that value from being read as
        // --record, even when its text looks like an option.
        if (TakesValue(bare) && !joined) {
            ++i;
        }
    }
    return {};
}

// The FOLDER argument as the system passed it, found as NativeRecordValue finds the record's: the
// first argument that is neither an option nor an option's value.
std::filesystem::path NativeFolderValue(const QStringList& texts,
                                        const std::vector<std::filesystem::path>& arguments) {
    bool optionsEnded = false;
    for (qsizetype i = 1; i < texts.size(); ++i) {
        if (!optionsEnded && texts[i] == "--") {
            optionsEnded = true;
            continue;
        }
        // After "--" the first argument is FOLDER whatever it looks like. A lone "-" is also taken
        // as FOLDER rather than as an option.
        if (optionsEnded || !texts[i].startsWith('-') || texts[i] == "-") {
            return arguments[static_cast<std::size_t>(i)];
        }
        QString bare = texts[i].section('=', 0, 0);
        while (bare.startsWith('-')) {
            bare.remove(0, 1);
        }
        // Example: "--port /dev/ttyUSB0 pkg" steps over /dev/ttyUSB0 and returns pkg. With
        // "--port=/dev/ttyUSB0 pkg" nothing extra is stepped over. Flags such as --no-window never
        // consume the next argument.
        if (!texts[i].contains('=') && TakesValue(bare)) {
            ++i;
        }
    }
    return {};
}

}  // namespace

// On Windows argc and argv are ignored when CommandLineToArgvW succeeds. Only if it fails does the
// code fall through to argv, as on other systems.
std::vector<std::filesystem::path> ProgramArguments(int argc, char* argv[]) {
    std::vector<std::filesystem::path> arguments;
#ifdef _WIN32
    int count = 0;
    // CommandLineToArgvW allocates the array. Each entry is copied into a path before the array is
    // released with LocalFree.
    if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            arguments.emplace_back(std::wstring(wide[i]));
        }
        ::LocalFree(wide);
        return arguments;
    }
#endif
    for (int i = 0; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

// Options are declared, then parsed once. Checks then run in a fixed order, and the first failure
// returns with EndNow set, so a line with several mistakes reports only the earliest one checked.
// --help and --version are answered before any value is checked.
CommandLine ReadCommandLine(const std::vector<std::filesystem::path>& nativeArguments) {
    QStringList arguments;
    for (const std::filesystem::path& argument : nativeArguments) {
        arguments << ArgumentText(argument);
    }
    QCommandLineParser parser;
    // -port works as well as --port, and an unknown -word is named as typed, not letter by
    // letter.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption port(
        option::Port,
        "The serial device to open for this run, in place of the Link/Port setting; for "
        "instance /dev/ttyUSB0, /dev/serial/by-id/..., COM3. auto: the one USB serial adapter "
        "present, or else the one serial port, never the kernel's console; with none or several "
        "the port does not open, and standard error lists the ports. setting-or-auto (the menu "
        "entries' choice): the Link/Port setting where one is set, and auto where none is.",
        "DEVICE");
    parser.addOption(port);
    const QCommandLineOption chooseFolder(
        option::ChooseFolder,
        "Without FOLDER, where the current folder holds no install.inc: choose the package "
        "folder in a folder dialog (cancelling it ends the program with status 1). For the "
        "menu entries.");
    parser.addOption(chooseFolder);
    parser.addPositionalArgument(
        "FOLDER", "The package folder or package library, in place of the current folder.",
        "[FOLDER]");
    const QCommandLineOption noWindow(
        option::NoWindow,
        "Runs without a window and without a display: notices and error boxes are printed and "
        "not waited for; a start-up error or a port that does not open ends the run with "
        "status 1. The supervisor mode cannot be entered.");
    parser.addOption(noWindow);
    const QCommandLineOption record(
        option::Record,
        "Appends one line of JSON about the run to FILE: times, port, package, what the box "
        "said it is, the outcome, blocks sent and resends, the transfer and flash times. Copies "
        "may share one file.",
        "FILE");
    parser.addOption(record);
    const QCommandLineOption listPorts(
        option::ListPorts,
        "Lists the system's serial ports, one a line (the name for --port, description, maker, "
        "USB vendor:product, serial number, stable path, whether a program has it), and ends. "
        "Nothing is opened.");
    parser.addOption(listPorts);
    const QCommandLineOption station(
        option::Station,
        "Runs a bench: every port given with --port (which may be given again for each port), "
        "or else every serial adapter present, upgrades box after box, side by side; with "
        "--no-window, one line per finished box.");
    parser.addOption(station);
    const QCommandLineOption boxes(option::Boxes, "With --station: ends after N finished boxes.",
                                   "N");
    parser.addOption(boxes);
    const QCommandLineOption database(
        option::Database,
        "Every box run's record also goes to the table stb_runs of this PostgreSQL database: a "
        "libpq connection string or URI (host=db.example dbname=workshop user=station), in place "
        "of the Records/Database setting. The record file is written first (without --record, "
        "one in the program's data folder) and delivered from there; a record that cannot be "
        "delivered waits in it. Never a password: libpq's password file, service file and "
        "environment are honoured.",
        "CONNINFO");
    parser.addOption(database);
    const QCommandLineOption stationName(
        option::StationName,
        "The name of this station or PC in the records (\"stationName\"); the host's name by "
        "default.",
        "NAME");
    parser.addOption(stationName);
    const QCommandLineOption sendRecords(
        option::SendRecords,
        "Delivers the records that wait in the record file (--record, or the one in the "
        "program's data folder) to the database, and ends: status 0 when nothing waits, 1 with "
        "the reason otherwise.");
    parser.addOption(sendRecords);
    // How a station runs each box: hidden, as nobody types them.
    QCommandLineOption run(option::Run, "The run's id in its record.", "UUID");
    // Hidden options still parse as usual; they are only left out of the --help listing.
    run.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(run);
    QCommandLineOption events(option::Events, "The run's events as JSON lines on standard output.");
    events.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(events);
    QCommandLineOption afterBox(option::AfterBox,
                                "Greets until a greeting goes unanswered before taking a box.");
    afterBox.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(afterBox);
    QCommandLineOption imageSha256(option::ImageSha256,
                                   "The SHA-256 of a package's image as the station read it.",
                                   "SHA256[:PACKAGE]");
    imageSha256.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(imageSha256);
    // The parser's own help option would offer the window system's options too, which this
    // program refuses.
    const QCommandLineOption help({"h", "help"}, "Shows this text.");
    parser.addOption(help);
    const QCommandLineOption version({"v", "version"}, "Shows the program's version.");
    parser.addOption(version);

    CommandLine line;
    // When the parser names unknown options, only the first is reported, spelled as typed.
    // Otherwise the parser's own error text becomes the clause.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        line.EndNow = Wrong(
            unknown.isEmpty() ? Clause(parser.errorText())
                              : QString("unknown option '%1'").arg(AsTyped(arguments, unknown[0])));
        return line;
    }
    if (parser.isSet(help)) {
        // Without an application object the parser cannot name the program in its usage line:
        // the program's own summary stands in for that line.
        const QString options = parser.helpText().section('\n', 1).trimmed();
        line.EndNow = CommandLine::Ending{
            QString("%1\n%2\n\n%3")
                .arg(help::Summary, options,
                     QString(help::Details).arg(UserSettingsFile(), SystemSettingsFile())),
            false, 0};
        return line;
    }
    if (parser.isSet(version)) {
        line.EndNow = CommandLine::Ending{
            QString("%1 %2\n").arg(QString(ProgramName), QString(STB_VERSION)), false, 0};
        return line;
    }
    const QStringList folders = parser.positionalArguments();
    // One FOLDER at most; with several, the second is named.
    if (folders.size() > 1) {
        line.EndNow =
            Wrong(QString("unexpected argument '%1': give one package folder").arg(folders[1]));
        return line;
    }
    line.Station = parser.isSet(station);
    const QStringList ports = parser.values(port);
    // Several --port values are allowed only with --station. A blank name, including one of only
    // spaces, is refused in every mode.
    if (ports.size() > 1 && !line.Station) {
        line.EndNow = Wrong("--port is given more than once");
        return line;
    }
    for (const QString& name : ports) {
        if (name.trimmed().isEmpty()) {
            line.EndNow = Wrong("--port wants a device, such as /dev/ttyUSB0, not an empty text");
            return line;
        }
    }
    if (line.Station) {
        // auto and setting-or-auto choose one port for one run. A station refuses them and takes
        // every adapter only when no --port is given.
        for (const char* choice : {AutoPortName, SettingOrAutoPortName}) {
            if (ports.contains(choice)) {
                line.EndNow = Wrong(QString("--port %1 is for one run: without --port, a station "
                                            "takes every serial adapter present")
                                        .arg(choice));
                return line;
            }
        }
        // indexOf finds the first equal entry, so a smaller index means an earlier duplicate. For
        // ttyUSB0, ttyUSB1, ttyUSB0, i = 2 finds 0 and the repeated name is reported.
        for (qsizetype i = 1; i < ports.size(); ++i) {
            if (ports.indexOf(ports[i]) < i) {
                // Two runs on one port would take each other's box.
                line.EndNow = Wrong(QString("--port %1 is given twice").arg(ports[i]));
                return line;
            }
        }
        line.Ports = ports;
    } else if (ports.size() == 1) {
        // Without --station at most one port remains here. It is kept in Port, and Ports stays
        // empty.
        line.Port = ports[0];
    }
    const QStringList records = parser.values(record);
    if (records.size() > 1) {
        line.EndNow = Wrong("--record is given more than once");
        return line;
    }
    if (records.size() == 1) {
        // Only an exactly empty value is refused here, unlike the blank check on --port. The path
        // itself then comes from the native arguments, not from the parser's text.
        if (records[0].isEmpty()) {
            line.EndNow = Wrong("--record wants a file, not an empty text");
            return line;
        }
        line.RecordFile = NativeRecordValue(arguments, nativeArguments);
    }
    line.NoWindow = parser.isSet(noWindow);
    line.ListPorts = parser.isSet(listPorts);
    line.ChooseFolder = parser.isSet(chooseFolder);
    line.Events = parser.isSet(events);
    line.AfterBox = parser.isSet(afterBox);
    // Each --image-sha256 is read on its own. The first value digest::ReadArgument rejects ends
    // the whole reading.
    for (const QString& value : parser.values(imageSha256)) {
        digest::ExpectedImage image;
        if (!digest::ReadArgument(value, image)) {
            line.EndNow = Wrong("--image-sha256 wants 64 lower-case hex digits, then :PACKAGE");
            return line;
        }
        line.ExpectedImages.push_back(std::move(image));
    }
    using Named = std::pair<const QCommandLineOption*, const char*>;
    // --database, --station-name and --run share one rule: given at most once and not blank. Their
    // display names carry the dashes the option constants lack.
    for (const auto& [option, name] :
         {Named{&database, "--database"}, Named{&stationName, "--station-name"},
          Named{&run, "--run"}}) {
        const QStringList values = parser.values(*option);
        if (values.size() > 1) {
            line.EndNow = Wrong(QString("%1 is given more than once").arg(name));
            return line;
        }
        if (values.size() == 1 && values[0].trimmed().isEmpty()) {
            line.EndNow = Wrong(QString("%1 wants a value, not an empty text").arg(name));
            return line;
        }
    }
    // records::ConnInfoProblem judges the connection text. Any non-empty answer is shown after
    // "--database: ".
    if (parser.isSet(database)) {
        line.Database = parser.value(database);
        if (const std::string problem = records::ConnInfoProblem(line.Database->toStdString());
            !problem.empty()) {
            line.EndNow = Wrong("--database: " + QString::fromStdString(problem));
            return line;
        }
    }
    if (parser.isSet(stationName)) {
        line.StationName = parser.value(stationName);
    }
    if (parser.isSet(run)) {
        // QUuid::fromString gives a null id for text it cannot read, and that is refused.
        if (QUuid::fromString(parser.value(run)).isNull()) {
            line.EndNow = Wrong("--run wants a UUID");
            return line;
        }
        line.Run = parser.value(run);
    }
    line.SendRecords = parser.isSet(sendRecords);
    // These combination checks run only after every value has been read and accepted. --no-window
    // is not in this list, so it passes with --send-records as --record and --database do.
    if (line.SendRecords && (line.Port || !line.Ports.isEmpty() || line.Station ||
                             line.ChooseFolder || parser.isSet(events) || parser.isSet(boxes) ||
                             line.StationName || line.ListPorts || !folders.isEmpty())) {
        line.EndNow =
            Wrong("--send-records runs no upgrade: give it alone, with --record and --database");
        return line;
    }
    // A single --port is caught through Port. Several ports have already failed without --station,
    // and --station is refused here itself.
    if (line.ListPorts && (line.NoWindow || line.Port || line.RecordFile || line.ChooseFolder ||
                           line.Station || line.Database || !folders.isEmpty())) {
        line.EndNow = Wrong("--list-ports opens no port and runs no upgrade: give it alone");
        return line;
    }
    if (parser.isSet(boxes)) {
        bool number = false;
        const int count = parser.value(boxes).toInt(&number);
        // The mode is checked before the number, so "--boxes x" without --station reports the
        // missing --station. Example: "--boxes 0" parses to 0 and is refused; "--boxes 3x" fails
        // toInt.
        if (!line.Station) {
            line.EndNow = Wrong("--boxes is for --station");
            return line;
        }
        if (!number || count < 1) {
            line.EndNow = Wrong("--boxes wants a whole number of boxes, 1 or more");
            return line;
        }
        line.Boxes = count;
    }
    if (!line.ExpectedImages.empty() && !line.Events) {
        line.EndNow = Wrong("--image-sha256 is for a station's run, with --events");
        return line;
    }
    if (line.Run && !line.Events) {
        line.EndNow = Wrong("--run is for a station's run, with --events");
        return line;
    }
    if (line.Events && line.Database) {
        // The station delivers its runs' records itself.
        line.EndNow =
            Wrong("--events and --database do not go together: give the station --database");
        return line;
    }
    // The hidden per-box options need a single windowless run: --no-window set, not a station, and
    // no folder dialog.
    if ((line.Events || line.AfterBox) && (!line.NoWindow || line.Station || line.ChooseFolder)) {
        line.EndNow = Wrong("--events and --after-box are for one run with --no-window");
        return line;
    }
    if (line.Station && line.ChooseFolder) {
        line.EndNow =
            Wrong("--choose-folder is for one run; give the station its package folder instead");
        return line;
    }
    // --choose-folder opens a dialog, so it cannot go with --no-window.
    if (line.ChooseFolder && line.NoWindow) {
        line.EndNow = Wrong("--choose-folder needs the window; give the package folder instead");
        return line;
    }
    // FOLDER is checked last, from the native argument. When ReadFolderArgument leaves Folder
    // empty, its problem text becomes the message.
    if (folders.size() == 1) {
        QString problem;
        line.Folder = ReadFolderArgument(NativeFolderValue(arguments, nativeArguments), problem);
        if (!line.Folder) {
            line.EndNow = Wrong(problem);
            return line;
        }
    }
    // Reaching here leaves EndNow unset, which lets the caller go on with the run.
    return line;
}
