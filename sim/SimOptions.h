#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/BoxModel.h"

namespace sim {

// What the stb-sim program was asked to do: the box it plays and where it plays it.
struct SimOptions {
    BoxConfig Box;
    std::string Device;       // empty: a new pseudo-terminal pair
    std::string SaveImage;    // where to write the received image at exit; empty: nowhere
    bool Once = false;        // exit once the box has finished or stopped
    Micros AdapterTimer = 0;  // the latency timer of a USB serial adapter model; 0: none
    int Lines = 0;            // boxes on as many pseudo-terminal pairs, one loop; 0: one, precise
    bool Help = false;
};

// A command line the program cannot follow; the message names the offending argument.
class SimUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Throws SimUsageError.
SimOptions ParseSimOptions(const std::vector<std::string>& args);

// The text that --help prints.
std::string_view SimUsage();

}  // namespace sim
