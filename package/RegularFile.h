#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace package {

// What a file of this mode is, for a message that refuses it ("a named pipe", "a device", "a
// socket", "a folder", "a special file"); empty for a regular file.
std::string FileKind(unsigned mode);

// A package file opened for reading only when it is a regular file. Opening never waits: a named
// pipe with no writer, a terminal or a device node would otherwise hold start-up (and the port it
// has opened) for as long as nobody feeds it, and /dev/zero would feed it without end. The kind
// is checked before the open, so that a device is never opened at all, and again on the opened
// file, so that a file swapped in between is caught too.
class RegularFile {
public:
    explicit RegularFile(const std::filesystem::path& file);
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    // Open for reading: a regular file, opened.
    bool IsOpen() const { return descriptor_ >= 0; }
    // Why it is not open: the system's error number, 0 when it was found but is not a regular
    // file (see Kind).
    int Error() const { return error_; }
    // What the file is when it is not a regular file ("a named pipe", "a device", ...), or empty.
    const std::string& Kind() const { return kind_; }
    bool IsFolder() const { return folder_; }

    // The size and modification time the opened file has now.
    struct Stamp {
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    // Returns false with errno set when the system cannot tell.
    bool Now(Stamp& stamp) const;

    // Up to `count` bytes; 0 at the end of the file, -1 with errno set on a read error.
    std::int64_t Read(void* buffer, std::size_t count);

    // Closes the file; the system's error number when that fails, else 0.
    int Close();

private:
    void Refuse(unsigned mode);

    int descriptor_ = -1;
    int error_ = 0;
    bool folder_ = false;
    std::string kind_;
};

}  // namespace package
