#pragma once

#include <QString>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>

#include "session/Program.h"

// The program's settings, from the INI files that Qt keeps for organisation "NuvarLex" and
// application "stb-downloader".
struct ProgramSettings {
    // Link/Port: the user's file, falling back to the system-wide one, then to the first port.
    QString Port;
    // Whether no file sets Link/Port, and Port is the system's first port.
    bool PortIsDefault = false;
    // Why Link/Port names no device at all (empty, blank, a list), for the port problem line;
    // empty when the setting may be tried.
    std::string PortProblem;
    // Supervisor/AccessSequence: the system-wide file only, so that an operator cannot set his
    // own. Never logged, printed or shown.
    std::u32string AccessSequence;
};

inline constexpr const char* OrganisationName = STB_ORGANISATION;

// The first serial port of the system.
QString DefaultPort();

// Fixes where the system-wide file is looked for, whatever the environment says; the program
// calls it before it reads any setting.
void PinSystemSettingsFolder();

// Reads the settings. A file that is there but cannot be read (a folder, a named pipe, a file
// without permission, one saved as UTF-16) is named on `problems` with the reason, and its
// settings are left out as if it were not there. Reading never waits on a file.
ProgramSettings ReadSettings(std::ostream& problems = std::cerr);

// Records/Database: the user's file, falling back to the system-wide one; empty when unset. A
// file that cannot be read is left out silently (ReadSettings names it).
QString DatabaseSetting();

// The record file for --database without --record: records.jsonl in the program's data folder
// (~/.local/share/NuvarLex/stb-downloader on Linux, %LOCALAPPDATA%\NuvarLex\stb-downloader on
// Windows), the folder made if need be.
std::filesystem::path DefaultRecordFile();

// Where the user's and the first system-wide settings file are looked for on this machine; no
// file is read to tell.
QString UserSettingsFile();
QString SystemSettingsFile();
