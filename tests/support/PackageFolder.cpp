/*
 * Gives each test its own folder under the system's temporary folder, removed with its contents
 * when the object goes. PackageFolder writes the descriptor and image files under the package's
 * file names into that folder, together through the shared WritePackage or one at a time.
 */
#include "tests/support/PackageFolder.h"

#include <atomic>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "package/PackageConstants.h"
#include "tests/support/PackageFiles.h"

namespace support {

TempFolder::TempFolder() {
    // Named after this process and a count, so that test programs running at once never meet.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("stb-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // The throwing form, so a folder that cannot be made ends the constructor with an exception.
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

bool TempFolder::Write(const std::string& name, std::string_view bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

PackageFolder::PackageFolder(std::string_view descriptor, std::string_view image) {
    // The result is not checked here; a test can read the files back to check them.
    WritePackage(descriptor, image);
}

bool PackageFolder::WritePackage(std::string_view descriptor, std::string_view image) const {
    // Qualified, because the member of the same name hides the free function.
    return support::WritePackage(Path(), descriptor, image);
}

bool PackageFolder::WriteDescriptor(std::string_view bytes) const {
    return Write(package::DescriptorFileName, bytes);
}

bool PackageFolder::WriteImage(std::string_view bytes) const {
    return Write(package::ImageFileName, bytes);
}

void PackageFolder::RemoveImage() const {
    std::error_code ignored;
    // Removing an image that is not there is not an error.
    std::filesystem::remove(Path() / package::ImageFileName, ignored);
}

}  // namespace support
