#include "app/Modes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "app/RecordDelivery.h"
#include "app/StartUp.h"
#include "link/PortList.h"
#include "session/Program.h"
#include "station/Station.h"

namespace {

// A path as an argument for a run: on Windows in wide characters, on Linux as the system's bytes
// read as local text.
QString ArgumentOf(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QString::fromLocal8Bit(path.native());
#endif
}

// A path as an argument for a run started in `folder`: the path itself where its name survives as
// text (on Windows always), or else its name relative to the folder where that one does; a record
// beside or in a package folder whose name is not UTF-8 then reaches the runs all the same.
QString RunArgumentOf(const std::filesystem::path& path, const std::filesystem::path& folder) {
#ifndef _WIN32
    const auto survives = [](const std::filesystem::path& name) {
        return QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(name.native()))) ==
               QByteArray::fromStdString(name.native());
    };
    if (!survives(path)) {
        std::error_code error;
        const std::filesystem::path relative = std::filesystem::relative(path, folder, error);
        if (!error && !relative.empty() && survives(relative)) {
            return ArgumentOf(relative);
        }
    }
#else
    Q_UNUSED(folder);
#endif
    return ArgumentOf(path);
}

}  // namespace

int ListPortsMode() {
    const std::vector<PortRecord> ports = SystemPorts();
    if (ports.empty()) {
        std::fprintf(stderr, "%s: this system has no serial ports\n", ProgramName);
    } else {
        std::fputs(FormatPortList(ports).toLocal8Bit().constData(), stdout);
    }
    return EndStatus(0);
}

int StationMode(const CommandLine& given, char* argv[]) {
    // The database the records go to, and the record file they are delivered from: with
    // --database alone, the one in the program's data folder.
    const RecordTarget records = ReadRecordTarget(given);
    if (!records.problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", ProgramName, records.problem.c_str());
    }
    CommandLine line = given;
    line.RecordFile = records.recordFile;
    // The command line has checked the folder; the record must not be one of its files.
    const std::filesystem::path folder =
        line.Folder ? *line.Folder : std::filesystem::current_path();
    // The record is checked before any box is greeted; each run appends its box to it, and the
    // station its summary.
    std::unique_ptr<RecordFile> recordFile;
    if (!OpenRecordFile(line, folder, recordFile)) {
        return UsageExitStatus;
    }
    // Named for the runs before the station moves into the package folder.
    const QString record = line.RecordFile
                               ? RunArgumentOf(std::filesystem::absolute(*line.RecordFile), folder)
                               : QString();
    // The runs start in the package folder, the station's own working folder from here on: its
    // name reaches them as the bytes it is, where a name that is not UTF-8 given as text would
    // name no folder.
    std::error_code moved;
    std::filesystem::current_path(folder, moved);
    if (moved) {
        std::fprintf(stderr, "%s: cannot enter the package folder: %s\n", ProgramName,
                     moved.message().c_str());
        return NotUpgradedExitStatus;
    }
    const QtApplication application(argv[0], !line.NoWindow);

    station::StationOptions options;
    options.ports = line.Ports;
    options.boxes = line.Boxes;
    options.folder = ArgumentOf(folder);
    options.runFolder = QStringLiteral(".");
    options.record = record;
    options.program = QCoreApplication::applicationFilePath();
    options.stationName = line.StationName.value_or(QString());
    options.database = records.database;
    if (line.RecordFile) {
        options.recordFile = std::filesystem::absolute(*line.RecordFile);
    }
    return station::RunStation(options, !line.NoWindow, recordFile.get());
}
