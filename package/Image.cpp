#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "package/Package.h"
#include "package/PackageConstants.h"
#include "package/RegularFile.h"

namespace package {

namespace {

// A named pipe, a device or a socket in the image's place: named for what it is, since "cannot
// open" would send the technician looking for a missing file.
[[noreturn]] void RefuseKind(const RegularFile& open) {
    throw PackageError(std::string(ImageFileName) + " is not a regular file: it is " + open.Kind());
}

// The system's words for an error number, as a phrase within a sentence.
std::string Phrase(int error) {
    std::string text = std::generic_category().message(error);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

[[noreturn]] void RefuseRead(int error, std::int64_t done, std::int64_t length) {
    throw PackageError(std::string(ImageFileName) + " could not be read: " + Phrase(error) +
                       " (after " + std::to_string(done) + " of its " + std::to_string(length) +
                       " bytes)");
}

[[noreturn]] void RefuseChange(const std::string& what) {
    throw PackageError(std::string(ImageFileName) + " changed while it was read: " + what);
}

}  // namespace

std::int64_t MeasureImage(const std::filesystem::path& file) {
    const RegularFile open(file);
    if (!open.IsOpen()) {
        if (open.Error() != 0) {
            return -1;  // a folder among them
        }
        RefuseKind(open);
    }
    RegularFile::Stamp stamp;
    return open.Now(stamp) ? stamp.size : -1;
}

std::vector<std::uint8_t> ReadImage(const std::filesystem::path& file) {
    RegularFile open(file);
    if (!open.IsOpen()) {
        if (open.Error() != 0) {
            CheckImageLength(-1);
        }
        RefuseKind(open);
    }
    RegularFile::Stamp before;
    if (!open.Now(before)) {
        RefuseRead(errno, 0, 0);
    }
    // Refused by its measured length before a byte is read: a huge file costs nothing.
    CheckImageLength(before.size);
    const std::int64_t length = before.size;

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::int64_t done = 0;
    while (done < length) {
        const std::int64_t got =
            open.Read(bytes.data() + done, static_cast<std::size_t>(length - done));
        if (got < 0) {
            RefuseRead(errno, done, length);
        }
        if (got == 0) {
            RefuseChange("it ended after " + std::to_string(done) + " of its " +
                         std::to_string(length) + " bytes");
        }
        done += got;
    }
    // A file still being written to (a copy in progress) is caught by a byte past the measured
    // end, or by a size or time that moved while it was read.
    std::uint8_t extra = 0;
    const std::int64_t beyond = open.Read(&extra, 1);
    if (beyond < 0) {
        RefuseRead(errno, done, length);
    }
    if (beyond > 0) {
        RefuseChange("it grew beyond its " + std::to_string(length) + " bytes");
    }
    RegularFile::Stamp after;
    if (!open.Now(after)) {
        RefuseRead(errno, done, length);
    }
    if (after.size != before.size) {
        RefuseChange("it holds " + std::to_string(after.size) + " bytes now, not " +
                     std::to_string(length));
    }
    if (after != before) {
        RefuseChange("it was written to");
    }
    if (const int error = open.Close(); error != 0) {
        RefuseRead(error, done, length);
    }
    return bytes;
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
                           " blocks of " + std::to_string(BlockSize) +
                           " bytes in the supervisor mode, which sends the head area too");
    }
}

}  // namespace package
