#include "app/Modes.h"

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <filesystem>
#include <memory>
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
    const QtApplication application(argv[0], !line.NoWindow);

    station::StationOptions options;
    options.ports = line.Ports;
    options.boxes = line.Boxes;
    options.folder = ArgumentOf(folder);
    if (line.RecordFile) {
        options.record = ArgumentOf(std::filesystem::absolute(*line.RecordFile));
    }
    options.program = QCoreApplication::applicationFilePath();
    options.stationName = line.StationName.value_or(QString());
    options.database = records.database;
    if (line.RecordFile) {
        options.recordFile = std::filesystem::absolute(*line.RecordFile);
    }
    return station::RunStation(options, !line.NoWindow, recordFile.get());
}
