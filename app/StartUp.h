#pragma once

#include <QCoreApplication>
#include <filesystem>
#include <memory>

#include "app/CommandLine.h"
#include "session/RecordFile.h"

// The program's start, the same for every mode (main.cpp picks the mode): signals, the command
// line, the record file and the Qt application object with the program's names, version, icon
// and the platform's preferences. Each is written here once.

// First of all: from here on a signal ends the program cleanly, and a reader of the transcript
// that goes away ends only the transcript. Then the command line, read before the window system
// is reached, so that --help, --version and a wrong argument are answered without a display.
CommandLine BeginProgram(int argc, char* argv[]);

// The status to end with: 128 + the signal's number when a signal came meanwhile, else `status`.
// For the modes that end without a run, which tells a signal itself.
int EndStatus(int status);

// The record file that --record names, opened before any port is: null without --record. False
// when the file cannot be used (the reason said on standard error): the program then ends with
// UsageExitStatus. `folder` is the package folder, whose files the record must not be.
bool OpenRecordFile(const CommandLine& line, const std::filesystem::path& folder,
                    std::unique_ptr<RecordFile>& file);

// The Qt application object, for as long as the program runs: with a window, Qt Widgets' (the
// program's icon on every window); without one, Qt's core alone, and no window system is reached.
// The window system sees the program's name alone: the command line has been checked already,
// and a device name must not be taken for one of its own options.
class QtApplication {
public:
    QtApplication(char* programName, bool window);
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;

private:
    int argc_ = 1;
    char* argv_[2];
    std::unique_ptr<QCoreApplication> application_;
};
