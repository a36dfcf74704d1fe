#include "session/RecordFile.h"

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "package/Package.h"
#include "package/PackageConstants.h"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/RegularFile.h"
#endif

namespace {

constexpr auto LockRetry = std::chrono::milliseconds(5);
// A path whose file is replaced again while the lock is waited for is looked at this often.
constexpr int PathLooks = 3;

const char* const PackageFiles[] = {package::DescriptorFileName, package::ImageFileName};

std::string NotRegular(const std::string& shown, const std::string& kind) {
    return "the run record " + shown + " is not a regular file: it is " + kind;
}

std::string CannotWrite(const std::string& shown, const std::string& reason) {
    return "cannot write the run record " + shown + ": " + reason;
}

std::string PackageFile(const std::string& shown, const char* name) {
    return "the run record " + shown + " is the package's own " + name + ": choose another file";
}

std::string NowNames(const std::string& kind) {
    return "its name now stands for " + kind + ", no longer for the file that was opened";
}

// "10 s", "0.25 s".
std::string Seconds(std::chrono::milliseconds span) {
    std::string text = std::to_string(span.count() / 1000);
    if (const auto rest = span.count() % 1000; rest != 0) {
        std::string digits = std::to_string(1000 + rest).substr(1);
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += "." + digits;
    }
    return text + " s";
}

}  // namespace

bool RecordFile::Append(std::string_view line, std::string& error) {
    for (int look = 1;; ++look) {
        switch (LookAtPath(error)) {
            case Named::Nothing:
                return false;
            case Named::AnotherFile:
                if (!Reopen(error)) {
                    return false;
                }
                break;
            case Named::ThisFile:
                break;
        }
        const auto until = std::chrono::steady_clock::now() + lockPatience_;
        Lock lock = TakeLock();
        while (lock == Lock::HeldByAnother && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(LockRetry);
            lock = TakeLock();
        }
        if (lock == Lock::HeldByAnother) {
            error = "another writer has held its lock for " + Seconds(lockPatience_) +
                    "; the line was not written beside that writer's";
            return false;
        }
        // The path is looked at again with the lock held: a file put in its place while the lock
        // was waited for is the one to take the line.
        const Named now = LookAtPath(error);
        if (now == Named::ThisFile) {
            const bool written = Write(line, error);
            if (lock == Lock::Taken) {
                ReleaseLock();
            }
            return written;
        }
        if (lock == Lock::Taken) {
            ReleaseLock();
        }
        if (now == Named::Nothing) {
            return false;
        }
        if (look == PathLooks) {
            error = "its file was replaced again and again while the lock was waited for";
            return false;
        }
    }
}

std::unique_ptr<RecordFile> RecordFile::Opened(Handle handle, std::string shown,
                                               const std::filesystem::path& path,
                                               const std::filesystem::path& packageFolder) {
    std::unique_ptr<RecordFile> file(new RecordFile(handle, std::move(shown)));
    std::error_code error;
    file->path_ = std::filesystem::absolute(path, error);
    if (error) {
        file->path_ = path;
    }
    file->packageFolder_ = std::filesystem::absolute(packageFolder, error);
    if (error) {
        file->packageFolder_ = packageFolder;
    }
    return file;
}

bool RecordFile::Reopen(std::string& error) {
    std::string problem;
    const std::unique_ptr<RecordFile> fresh = Open(path_, packageFolder_, problem);
    if (!fresh) {
        error = "its file was removed or replaced during the run: " + problem;
        return false;
    }
    std::swap(handle_, fresh->handle_);
    return true;
}

#ifdef _WIN32

namespace {

// The lock is a byte far beyond any record's end: locking it keeps other copies from no byte of
// the file that anyone reads or writes.
constexpr DWORD LockOffsetHigh = 0x40000000;

std::string SystemMessage(DWORD error) {
    std::string text = std::system_category().message(static_cast<int>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// What a name that Windows takes for a device is (NUL, COM1, \\.\pipe\name), or empty for a name
// in a file system. Such a name is refused without being opened: opening a port would take it
// from the program it belongs to.
std::string DeviceKind(const std::filesystem::path& path) {
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return {};
    }
    std::wstring full(needed, L'\0');
    full.resize(::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr));
    const std::wstring devices = L"\\\\.\\";
    if (full.compare(0, devices.size(), devices) != 0) {
        return {};
    }
    const std::wstring pipe = L"pipe\\";
    return ::_wcsnicmp(full.c_str() + devices.size(), pipe.c_str(), pipe.size()) == 0
               ? "a named pipe"
               : "a device";
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool FileIdentity(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = ::GetFileInformationByHandle(file, &info) != 0;
    const DWORD failure = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(failure);
    return known;
}

std::int64_t FileSize(HANDLE file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

}  // namespace

std::string ShownPath(const std::filesystem::path& path) {
    const QByteArray text = QString::fromStdWString(path.native()).toLocal8Bit();
    return package::EscapeControlBytes(
        std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

std::unique_ptr<RecordFile> RecordFile::Open(const std::filesystem::path& path,
                                             const std::filesystem::path& packageFolder,
                                             std::string& problem) {
    std::string shown = ShownPath(path);
    if (const std::string kind = DeviceKind(path); !kind.empty()) {
        problem = NotRegular(shown, kind);
        return nullptr;
    }
    // Appending only (FILE_APPEND_DATA without FILE_WRITE_DATA): the system puts every write at
    // the file's end as it is at that moment, so a copy's line never lands on another's. Reading
    // serves the look at the last byte; sharing lets every copy, and a reader, open it at once.
    constexpr DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const auto open = [&path](DWORD access) {
        return ::CreateFileW(path.c_str(), access | FILE_APPEND_DATA | SYNCHRONIZE, Sharing,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE file = open(FILE_READ_DATA | FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        // A file this account may append to but not read: appended to without the look at its
        // last byte.
        file = open(FILE_READ_ATTRIBUTES);
    }
    const DWORD opened = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        problem = CannotWrite(shown, SystemMessage(opened));
        return nullptr;
    }
    const bool created = opened != ERROR_ALREADY_EXISTS;
    const auto refuse = [&](std::string text) {
        problem = std::move(text);
        ::CloseHandle(file);
        if (created) {
            ::DeleteFileW(path.c_str());
        }
        return nullptr;
    };
    switch (::GetFileType(file)) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_PIPE:
            return refuse(NotRegular(shown, "a named pipe"));
        default:
            return refuse(NotRegular(shown, "a device"));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        return refuse(CannotWrite(shown, SystemMessage(::GetLastError())));
    }
    for (const char* name : PackageFiles) {
        BY_HANDLE_FILE_INFORMATION own{};
        if (FileIdentity(packageFolder / name, own) && SameFile(own, info)) {
            return refuse(PackageFile(shown, name));
        }
    }
    return Opened(file, std::move(shown), path, packageFolder);
}

RecordFile::~RecordFile() {
    ::CloseHandle(handle_);
}

RecordFile::Named RecordFile::LookAtPath(std::string& error) const {
    BY_HANDLE_FILE_INFORMATION named{};
    if (!FileIdentity(path_, named)) {
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND) {
            return Named::AnotherFile;
        }
        error = SystemMessage(failure);
        return Named::Nothing;
    }
    if ((named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = NowNames("a folder");
        return Named::Nothing;
    }
    BY_HANDLE_FILE_INFORMATION open{};
    if (!::GetFileInformationByHandle(handle_, &open)) {
        error = SystemMessage(::GetLastError());
        return Named::Nothing;
    }
    // A file removed while it is open is gone from its folder at once where the system deletes
    // the POSIX way (NTFS), and otherwise cannot be opened until the run lets it go: either way
    // the look above tells it.
    return SameFile(named, open) ? Named::ThisFile : Named::AnotherFile;
}

RecordFile::Lock RecordFile::TakeLock() const {
    OVERLAPPED where{};
    where.OffsetHigh = LockOffsetHigh;
    if (::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &where)) {
        return Lock::Taken;
    }
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? Lock::HeldByAnother : Lock::NotKept;
}

void RecordFile::ReleaseLock() const {
    OVERLAPPED where{};
    where.OffsetHigh = LockOffsetHigh;
    ::UnlockFileEx(handle_, 0, 1, 0, &where);
}

bool RecordFile::Write(std::string_view line, std::string& error) {
    const HANDLE file = handle_;
    std::string text;
    const std::int64_t begin = FileSize(file);
    if (begin > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((begin - 1) & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>((begin - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (::ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n') {
            text += '\n';
        }
    }
    text += line;
    std::size_t written = 0;
    DWORD failure = ERROR_SUCCESS;
    while (written < text.size()) {
        DWORD now = 0;
        if (!::WriteFile(file, text.data() + written, static_cast<DWORD>(text.size() - written),
                         &now, nullptr)) {
            failure = ::GetLastError();
            break;
        }
        if (now == 0) {
            failure = ERROR_DISK_FULL;
            break;
        }
        written += now;
    }
    if (failure != ERROR_SUCCESS && written > 0 && begin >= 0 &&
        FileSize(file) == begin + static_cast<std::int64_t>(written)) {
        // Cutting a file needs the right to write anywhere in it, which the appending handle
        // has not: a second handle to the same file has it, for this alone.
        const HANDLE whole = ::ReOpenFile(
            file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        if (whole != INVALID_HANDLE_VALUE) {
            FILE_END_OF_FILE_INFO end{};
            end.EndOfFile.QuadPart = begin;
            ::SetFileInformationByHandle(whole, FileEndOfFileInfo, &end, sizeof end);
            ::CloseHandle(whole);
        }
    }
    if (failure != ERROR_SUCCESS) {
        error = SystemMessage(failure);
        return false;
    }
    return true;
}

#else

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

#endif
