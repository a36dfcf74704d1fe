#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A folder of its own under the system's temporary folder, removed with all in it when the
// object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes a file of the folder, replacing what was there; false if it could not be written.
    bool Write(const std::string& name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// A package folder: install.inc and rom.bin in a temporary folder of its own.
class PackageFolder : public TempFolder {
public:
    // An empty folder: no package in it yet.
    PackageFolder() = default;
    PackageFolder(std::string_view descriptor, std::string_view image);

    // Writes both files; false if either could not be written.
    bool WritePackage(std::string_view descriptor, std::string_view image) const;

    bool WriteDescriptor(std::string_view bytes) const;
    bool WriteImage(std::string_view bytes) const;
    void RemoveImage() const;
};

}  // namespace support
