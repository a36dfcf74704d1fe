#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "package/Package.h"
#include "package/PackageConstants.h"

namespace package {

std::int64_t MeasureImage(const std::filesystem::path& file) {
    // A folder named rom.bin opens for reading on some systems, and its "end" is no length.
    std::error_code ignored;
    if (std::filesystem::is_directory(file, ignored)) {
        return -1;
    }
    std::ifstream image(file, std::ios::binary | std::ios::ate);
    if (!image) {
        return -1;
    }
    const std::streamoff end = image.tellg();
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

// Start-up refuses an image the transfer could not use, so that the technician learns it before
// a box is greeted rather than in the middle of an upgrade. The supervisor upgrade sends the
// whole image, so the whole length must fit the two count bytes; the normal upgrade sends less.
void CheckImageLength(std::int64_t length) {
    const std::string name = ImageFileName;
    if (length < 0) {
        throw PackageError("Cannot open " + name +
                           ": the file is missing, unreadable or in use by another program");
    }
    if (length <= HeadAreaSize) {
        throw PackageError(name + " holds nothing after its 64 KiB head area (" +
                           std::to_string(length) + " bytes)");
    }
    if (length > std::int64_t{MaxBlockCount} * BlockSize) {
        throw PackageError(name + " is too large: " + std::to_string(length) +
                           " bytes need more than " + std::to_string(MaxBlockCount) +
                           " blocks of " + std::to_string(BlockSize) + " bytes");
    }
}

}  // namespace package
