#pragma once

#include <QString>
#include <filesystem>
#include <optional>

// The package folder named on the command line (stb-downloader FOLDER), read as the current
// folder is read when the program is started in it: the program then reads install.inc and
// rom.bin there and names it in the run record, exactly as it does for a run started in that
// folder. Dropping a folder on the program, or starting it from a folder's menu in a file
// manager, passes the folder this way.

// The folder that `argument` names, as the system gives the current folder after a change into
// it: absolute, and on Linux with its symbolic links resolved. Empty, with `problem` set to a
// line for the technician, when it names no folder (none by that name, a file, one that cannot
// be reached). The argument's name is taken as the system passed it: on Linux its bytes, which
// need not be UTF-8.
std::optional<std::filesystem::path> ReadFolderArgument(const std::filesystem::path& argument,
                                                        QString& problem);
// The same for a folder named by text, as the folder dialog names it.
std::optional<std::filesystem::path> ReadFolderArgument(const QString& argument, QString& problem);

// Whether `folder` holds a package descriptor (install.inc) at all, whatever it is, or is a
// library of packages: a run in a folder without either starts with the error box "File not
// found".
bool HoldsPackage(const std::filesystem::path& folder);
