// stb-downloader: upgrades the firmware of one set-top box over a serial cable, from the upgrade
// package in the folder named on the command line, or else in the current folder; or, as a
// station, box after box on every port of a bench.
//
// The start-up (signals, the command line, the record file, the Qt application object) is in
// StartUp.h, the one place it is written; here the command line picks the mode.

#include <cstdio>

#include "app/CommandLine.h"
#include "app/Modes.h"
#include "app/RecordDelivery.h"
#include "app/StartUp.h"

int main(int argc, char* argv[]) {
    const CommandLine line = BeginProgram(argc, argv);
    if (line.EndNow) {
        std::fputs(line.EndNow->Text.toLocal8Bit().constData(),
                   line.EndNow->OnStandardError ? stderr : stdout);
        return EndStatus(line.EndNow->ExitStatus);
    }
    if (line.ListPorts) {
        return ListPortsMode();
    }
    if (line.SendRecords) {
        return EndStatus(SendRecords(ReadRecordTarget(line)));
    }
    if (line.Station) {
        return StationMode(line, argv);
    }
    return OneRunMode(line, argv);
}
