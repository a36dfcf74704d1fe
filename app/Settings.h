#pragma once

#include <QString>
#include <string>

// The program's settings, from the INI files that Qt keeps for organisation "NuvarLex" and
// application "stb-downloader".
struct ProgramSettings {
    // Link/Port: the user's file, falling back to the system-wide one, then to the first port.
    QString Port;
    // Why Link/Port names no device at all (empty, blank, a list), for the port problem line;
    // empty when the setting may be tried.
    std::string PortProblem;
    // Supervisor/AccessSequence: the system-wide file only, so that an operator cannot set his
    // own. Never logged, printed or shown.
    std::u32string AccessSequence;
};

inline constexpr const char* OrganisationName = "NuvarLex";
inline constexpr const char* ProgramName = "stb-downloader";

// The first serial port of the system.
QString DefaultPort();

// Fixes where the system-wide file is looked for, whatever the environment says; the program
// calls it before it reads any setting.
void PinSystemSettingsFolder();

ProgramSettings ReadSettings();

// Where the user's and the first system-wide settings file are looked for on this machine.
QString UserSettingsFile();
QString SystemSettingsFile();
