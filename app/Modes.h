#pragma once

#include "app/CommandLine.h"

// What the program does, one function a mode; main.cpp picks one from the command line, after
// the start-up (StartUp.h). Each returns the exit status.

// --list-ports: the system's serial ports, one a line; nothing is opened.
int ListPortsMode();

// --station: a bench of ports, box after box on each (station/).
int StationMode(const CommandLine& line, char* argv[]);

// One run of one box: in the window, without one (--no-window), or for a station (--events).
int OneRunMode(const CommandLine& line, char* argv[]);
