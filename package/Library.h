#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "package/Package.h"

// A package library: a folder whose subfolders are packages. A folder that holds install.inc is
// a package, and read as a library of one.
namespace package {

// One package of a library, read and checked whole at start-up: its descriptor, and its image
// held as it was then.
struct LibraryPackage {
    std::filesystem::path Folder;  // the package's own folder
    std::string Name;              // the subfolder's name; empty for a folder that is a package
    Descriptor Install;            // what its install.inc says
    std::vector<std::uint8_t> Image;
    Geometry Blocks;  // of what a normal upgrade sends: the image after its head area
};

struct Library {
    std::filesystem::path Folder;
    // Whether the folder is a library (its subfolders are packages) rather than a package.
    bool IsLibrary = false;
    // In the order of their subfolders' names.
    std::vector<LibraryPackage> Packages;
    // Subfolders of a library that hold no install.inc, by name.
    std::vector<std::string> PassedOver;

    // Whether the box has to say all of what it is before a package can be chosen: only a
    // library with more than one package. A library of one behaves as its package alone.
    bool ChoosesByBox() const { return Packages.size() > 1; }
    // The package made for the box's OUI, model and hardware version; null if none is.
    const LibraryPackage* Choose(const std::array<std::uint8_t, 3>& oui, const std::string& model,
                                 const std::array<std::uint8_t, 2>& hardware) const;
};

// Whether the folder is a package: it holds install.inc.
bool IsPackageFolder(const std::filesystem::path& folder);
// Whether the folder is a library: it is no package, and a subfolder of it is.
bool IsLibraryFolder(const std::filesystem::path& folder);

// Reads the folder once: a package (it holds install.inc, or no subfolder of it does), or a
// library of the packages one level below it. Every package is read and checked as a single
// package is (ReadDescriptor, ReadImage). Throws PackageError: for a package, with the texts a
// single package has always had; for a library, naming the package's folder and the reason, and
// both folders when two packages are made for the same OUI, model and hardware version.
// `shownAs`, where not empty, is the folder as its texts name it (a program that has made the
// folder its working folder reads ".").
Library ReadLibrary(const std::filesystem::path& folder, const std::filesystem::path& shownAs = {});

// A folder's name to show: its bytes, control bytes escaped.
std::string FolderText(const std::filesystem::path& folder);

// "OUI 1.2.3, model NAME, hardware 1.02": a box or a package by what it is made for.
std::string IdentityText(const std::array<std::int32_t, 3>& oui, const std::string& model,
                         const std::array<std::int32_t, 2>& hardware);

// The start-up's line for one package: "  FOLDER: OUI 1.2.3, model NAME, hardware 1.02,
// software 1.05, N blocks".
std::string ListLine(const LibraryPackage& package);

}  // namespace package
