#include "package/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// Flags that a system without them does without: there, no open waits and no file is inherited.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

namespace package {

namespace {

#ifdef _WIN32
// Windows names files in wide characters, and opens them as text unless told otherwise: text
// would turn CR LF into LF and end at byte 26.
using FileInfo = struct _stat64;
int StatOf(const std::filesystem::path& file, FileInfo& info) {
    return ::_wstat64(file.c_str(), &info);
}
int StatOf(int descriptor, FileInfo& info) {
    return ::_fstat64(descriptor, &info);
}
int OpenForReading(const std::filesystem::path& file) {
    return ::_wopen(file.c_str(), O_RDONLY | O_BINARY);
}
std::int64_t ModifiedNs(const FileInfo& info) {
    return static_cast<std::int64_t>(info.st_mtime) * 1'000'000'000;
}
#else
using FileInfo = struct stat;
int StatOf(const std::filesystem::path& file, FileInfo& info) {
    return ::stat(file.c_str(), &info);
}
int StatOf(int descriptor, FileInfo& info) {
    return ::fstat(descriptor, &info);
}
int OpenForReading(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}
std::int64_t ModifiedNs(const FileInfo& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}
#endif

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& file) {
    FileInfo info{};
    if (StatOf(file, info) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        Refuse(info.st_mode);
        return;
    }
    // Without O_NONBLOCK a named pipe put in the file's place since the check above would hold
    // the open until a writer comes; on a regular file the flag changes nothing.
    do {
        descriptor_ = OpenForReading(file);
    } while (descriptor_ < 0 && errno == EINTR);
    if (descriptor_ < 0) {
        error_ = errno;
        return;
    }
    if (StatOf(descriptor_, info) != 0) {
        error_ = errno;
        ::close(descriptor_);
        descriptor_ = -1;
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor_);
        descriptor_ = -1;
        Refuse(info.st_mode);
    }
}

RegularFile::~RegularFile() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

std::string FileKind(unsigned mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
#ifdef S_ISSOCK
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
#endif
    return "a special file";
}

void RegularFile::Refuse(unsigned mode) {
    // A folder is a file that cannot be read, as the system says it.
    folder_ = S_ISDIR(mode);
    if (folder_) {
        error_ = EISDIR;
    }
    kind_ = FileKind(mode);
}

bool RegularFile::Now(Stamp& stamp) const {
    FileInfo info{};
    if (StatOf(descriptor_, info) != 0) {
        return false;
    }
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNs = ModifiedNs(info);
    return true;
}

std::int64_t RegularFile::Read(void* buffer, std::size_t count) {
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer, count);
        if (got >= 0 || errno != EINTR) {
            return static_cast<std::int64_t>(got);
        }
    }
}

int RegularFile::Close() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

}  // namespace package
