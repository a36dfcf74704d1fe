/*
 * Reads a folder as either one upgrade package or a library of package subfolders, and builds the
 * texts that name packages and boxes. ReadLibrary sorts the subfolders with ListSubfolders and
 * reads each package with ReadPackage, which loads the descriptor and the whole image and derives
 * the geometry of a normal upgrade. It then refuses two packages made for the same box. Choose
 * picks from the Packages that were read, and ListLine, IdentityText and FolderText build the
 * shown lines with control bytes escaped.
 */
#include "package/Library.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "package/PackageConstants.h"

namespace package {

namespace {

namespace fs = std::filesystem;

// The image less its head area, as a normal upgrade sends it.
Geometry NormalGeometry(const std::vector<std::uint8_t>& image) {
    // The 65536-byte head area is subtracted before rounding to blocks: an image of 65536 + 2500
    // bytes leaves 2500, which DeriveGeometry rounds up to 3 blocks of 1024.
    return DeriveGeometry(
        static_cast<std::int32_t>(static_cast<std::int64_t>(image.size()) - HeadAreaSize));
}

// The descriptor is read before the image, so a package whose install.inc fails is refused before
// rom.bin is touched.
LibraryPackage ReadPackage(const fs::path& folder, std::string name) {
    LibraryPackage package;
    package.Folder = folder;
    package.Name = std::move(name);
    package.Install = ReadDescriptor(folder / DescriptorFileName);
    package.Image = ReadImage(folder / ImageFileName);
    package.Blocks = NormalGeometry(package.Image);
    return package;
}

// Software version is left out, so two packages for one box that differ only in software version
// count as the same box, and ReadLibrary refuses them.
bool SameBox(const Descriptor& a, const Descriptor& b) {
    return a.Oui == b.Oui && a.ModelName == b.ModelName && a.HwVersion == b.HwVersion;
}

std::string OuiText(const std::array<std::int32_t, 3>& oui) {
    char text[16];
    // Each value is masked to its low byte, so %02X always gives two digits: {0, 26, 171} gives
    // "001AAB".
    std::snprintf(text, sizeof text, "%02X%02X%02X", oui[0] & 0xFF, oui[1] & 0xFF, oui[2] & 0xFF);
    return text;
}

std::string VersionText(const std::array<std::int32_t, 2>& version) {
    char text[32];
    // {1, 2} gives "01.02"; 32 bytes hold two full-width int32 values and the dot.
    std::snprintf(text, sizeof text, "%02d.%02d", version[0], version[1]);
    return text;
}

// The subfolders that hold a package, and those that do not, each in the order of their names.
void ListSubfolders(const fs::path& folder, std::vector<fs::path>& packages,
                    std::vector<fs::path>& others) {
    std::error_code error;
    // An error opening or advancing the listing ends the loop quietly and keeps what was gathered.
    // An entry whose kind cannot be told is skipped like a file, and is_directory follows symbolic
    // links.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (!it->is_directory(kind)) {
            continue;
        }
        (IsPackageFolder(it->path()) ? packages : others).push_back(it->path());
    }
    // All paths share one parent, so sorting them orders them by subfolder name.
    std::sort(packages.begin(), packages.end());
    std::sort(others.begin(), others.end());
}

}  // namespace

bool IsPackageFolder(const fs::path& folder) {
    std::error_code error;
    // An error from exists counts as no install.inc.
    return fs::exists(folder / DescriptorFileName, error);
}

bool IsLibraryFolder(const fs::path& folder) {
    std::vector<fs::path> packages;
    std::vector<fs::path> others;
    if (!IsPackageFolder(folder)) {
        ListSubfolders(folder, packages, others);
    }
    return !packages.empty();
}

std::string FolderText(const fs::path& folder) {
    return EscapeControlBytes(folder.string());
}

std::string IdentityText(const std::array<std::int32_t, 3>& oui, const std::string& model,
                         const std::array<std::int32_t, 2>& hardware) {
    return "OUI " + OuiText(oui) + ", model \"" + EscapeControlBytes(model) + "\", hardware " +
           VersionText(hardware);
}

std::string ListLine(const LibraryPackage& package) {
    const Descriptor& d = package.Install;
    // A folder that is itself a package has an empty Name and shows its whole path instead.
    return "  " + FolderText(package.Name.empty() ? package.Folder : fs::path(package.Name)) +
           ": " + IdentityText(d.Oui, d.ModelName, d.HwVersion) + ", software " +
           VersionText(d.SwVersion) + ", " + std::to_string(package.Blocks.BlockCount) + " blocks";
}

const LibraryPackage* Library::Choose(const std::array<std::uint8_t, 3>& oui,
                                      const std::string& model,
                                      const std::array<std::uint8_t, 2>& hardware) const {
    // The scan runs in subfolder-name order and returns the first match; ReadLibrary refuses
    // duplicate boxes, so at most one can match.
    for (const LibraryPackage& package : Packages) {
        const Descriptor& d = package.Install;
        if (d.Oui[0] == oui[0] && d.Oui[1] == oui[1] && d.Oui[2] == oui[2] &&
            d.ModelName == model && d.HwVersion[0] == hardware[0] &&
            d.HwVersion[1] == hardware[1]) {
            return &package;
        }
    }
    return nullptr;
}

Library ReadLibrary(const fs::path& folder, const fs::path& shownAs) {
    const auto shown = [&](const fs::path& subfolder) {
        // With shownAs ".", a subfolder /srv/lib/a is shown as "./a".
        return FolderText(shownAs.empty() ? subfolder : shownAs / subfolder.filename());
    };
    Library library;
    library.Folder = folder;
    std::vector<fs::path> packages;
    std::vector<fs::path> others;
    if (!IsPackageFolder(folder)) {
        ListSubfolders(folder, packages, others);
    }
    // A folder with no package below it is read as a package, and refused as one.
    if (packages.empty()) {
        // Errors here pass through unchanged, keeping a single package's texts.
        library.Packages.push_back(ReadPackage(folder, {}));
        return library;
    }

    library.IsLibrary = true;
    for (const fs::path& other : others) {
        library.PassedOver.push_back(other.filename().string());
    }
    for (const fs::path& subfolder : packages) {
        try {
            library.Packages.push_back(ReadPackage(subfolder, subfolder.filename().string()));
        } catch (const PackageError& error) {
            // The first package that fails ends the whole read, and its reason is prefixed with
            // the shown folder.
            throw PackageError("Package " + shown(subfolder) + ": " + error.Text());
        }
        const LibraryPackage& added = library.Packages.back();
        // The new package is compared only with earlier ones, so each pair is checked once and the
        // earlier folder is named first.
        for (std::size_t i = 0; i + 1 < library.Packages.size(); ++i) {
            const LibraryPackage& earlier = library.Packages[i];
            if (SameBox(earlier.Install, added.Install)) {
                const Descriptor& d = added.Install;
                throw PackageError("Packages " + shown(earlier.Folder) + " and " +
                                   shown(added.Folder) + " are both made for " +
                                   IdentityText(d.Oui, d.ModelName, d.HwVersion));
            }
        }
    }
    return library;
}

}  // namespace package
