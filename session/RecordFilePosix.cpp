// The record file on POSIX systems: only a regular file is taken (a named pipe put in its place is
// not waited on), locked with flock, appended to with O_APPEND.

#include "session/RecordFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "package/Package.h"
#include "package/RegularFile.h"
#include "session/RecordFileWords.h"

using namespace recordfile;

namespace {

// O_NONBLOCK: a named pipe put in the file's place after the look at its kind is not waited on
// (it is refused by its kind once open); on a regular file the flag changes nothing.
constexpr int AppendFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

int OpenRetrying(const std::filesystem::path& path, int flags) {
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// For reading and appending; a file this account may write but not read is appended to without
// the look at its last byte.
int OpenWith(const std::filesystem::path& path, int flags) {
    const int descriptor = OpenRetrying(path, O_RDWR | AppendFlags | flags);
    if (descriptor < 0 && errno == EACCES) {
        return OpenRetrying(path, O_WRONLY | AppendFlags | flags);
    }
    return descriptor;
}

// Opens the file, creating it if need be; `created` tells whether this call made it.
int OpenForAppending(const std::filesystem::path& path, bool& created) {
    const int descriptor = OpenWith(path, 0);
    if (descriptor >= 0 || errno != ENOENT) {
        return descriptor;
    }
    const int made = OpenWith(path, O_CREAT | O_EXCL);
    if (made >= 0 || errno != EEXIST) {
        created = made >= 0;
        return made;
    }
    // Another copy made it meanwhile, or the name is a link to a file yet to be made.
    return OpenWith(path, O_CREAT);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string ShownPath(const std::filesystem::path& path) {
    return package::EscapeControlBytes(path.native());
}

std::unique_ptr<RecordFile> RecordFile::Open(const std::filesystem::path& path,
                                             const std::filesystem::path& packageFolder,
                                             std::string& problem) {
    std::string shown = ShownPath(path);
    struct stat info {};
    // Something other than a file is named for what it is and never opened.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        problem = NotRegular(shown, package::FileKind(info.st_mode));
        return nullptr;
    }
    bool created = false;
    const int descriptor = OpenForAppending(path, created);
    if (descriptor < 0) {
        problem = CannotWrite(shown, std::strerror(errno));
        return nullptr;
    }
    const auto refuse = [&](std::string text) {
        problem = std::move(text);
        // A file that this call made goes again, unless another has taken its name meanwhile.
        struct stat named {};
        if (created && ::lstat(path.c_str(), &named) == 0 && SameFile(named, info)) {
            ::unlink(path.c_str());
        }
        ::close(descriptor);
        return nullptr;
    };
    if (::fstat(descriptor, &info) != 0) {
        return refuse(CannotWrite(shown, std::strerror(errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return refuse(NotRegular(shown, package::FileKind(info.st_mode)));
    }
    for (const char* name : PackageFiles) {
        struct stat own {};
        if (::stat((packageFolder / name).c_str(), &own) == 0 && SameFile(own, info)) {
            return refuse(PackageFile(shown, name));
        }
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return Opened(descriptor, std::move(shown), path, packageFolder);
}

RecordFile::~RecordFile() {
    ::close(handle_);
}

RecordFile::Named RecordFile::LookAtPath(std::string& error) const {
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        if (errno == ENOENT) {
            return Named::AnotherFile;
        }
        error = std::strerror(errno);
        return Named::Nothing;
    }
    if (!S_ISREG(named.st_mode)) {
        error = NowNames(package::FileKind(named.st_mode));
        return Named::Nothing;
    }
    struct stat open {};
    if (::fstat(handle_, &open) != 0) {
        error = std::strerror(errno);
        return Named::Nothing;
    }
    return SameFile(named, open) ? Named::ThisFile : Named::AnotherFile;
}

RecordFile::Lock RecordFile::TakeLock() const {
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) {
        return Lock::Taken;
    }
    return errno == EWOULDBLOCK || errno == EINTR ? Lock::HeldByAnother : Lock::NotKept;
}

void RecordFile::ReleaseLock() const {
    ::flock(handle_, LOCK_UN);
}

bool RecordFile::Write(std::string_view line, std::string& error) {
    const int file = handle_;
    std::string text;
    struct stat info {};
    const off_t begin = ::fstat(file, &info) == 0 ? info.st_size : -1;
    char last = '\n';
    if (begin > 0 && ::pread(file, &last, 1, begin - 1) == 1 && last != '\n') {
        text += '\n';
    }
    text += line;
    std::size_t written = 0;
    int failure = 0;
    while (written < text.size()) {
        const ssize_t now = ::write(file, text.data() + written, text.size() - written);
        if (now > 0) {
            written += static_cast<std::size_t>(now);
        } else if (now < 0 && errno == EINTR) {
            continue;
        } else {
            failure = now < 0 ? errno : ENOSPC;
            break;
        }
    }
    // The part that went out is taken back, unless another writer has appended after it: then
    // the next line starts on a line of its own all the same.
    if (failure != 0 && written > 0 && begin >= 0 && ::fstat(file, &info) == 0 &&
        info.st_size == begin + static_cast<off_t>(written)) {
        [[maybe_unused]] const int ignored = ::ftruncate(file, begin);
    }
    if (failure != 0) {
        error = std::strerror(failure);
        return false;
    }
    return true;
}
