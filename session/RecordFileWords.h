#pragma once

// What the run record's file says when it cannot be used, in the same words on every system.

#include <string>

#include "package/PackageConstants.h"

namespace recordfile {

inline const char* const PackageFiles[] = {package::DescriptorFileName, package::ImageFileName};

inline std::string NotRegular(const std::string& shown, const std::string& kind) {
    return "the run record " + shown + " is not a regular file: it is " + kind;
}

inline std::string CannotWrite(const std::string& shown, const std::string& reason) {
    return "cannot write the run record " + shown + ": " + reason;
}

inline std::string PackageFile(const std::string& shown, const char* name) {
    return "the run record " + shown + " is the package's own " + name + ": choose another file";
}

inline std::string NowNames(const std::string& kind) {
    return "its name now stands for " + kind + ", no longer for the file that was opened";
}

}  // namespace recordfile
