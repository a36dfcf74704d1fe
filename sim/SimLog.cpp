/*
 * Logs lines prefixed as the box's on standard error, and Fail adds the system's errno reason
 * before exiting.
 */
#include "sim/SimLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace sim {

void Log(const std::string& line) {
    std::cerr << "stb-sim: " << line << std::endl;
}

void Fail(const std::string& what) {
    Log(what + ": " + std::strerror(errno));
    std::exit(1);
}

}  // namespace sim
