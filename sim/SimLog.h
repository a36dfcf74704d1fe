#pragma once

// What the parts of the stb-sim program share: its voice on standard error.

#include <string>

namespace sim {

// One line on standard error, marked as the box's.
void Log(const std::string& line);
// Logs what failed with the system's reason, and ends the program with status 1.
[[noreturn]] void Fail(const std::string& what);

}  // namespace sim
