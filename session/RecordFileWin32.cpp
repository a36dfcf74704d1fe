// The record file on Windows: a device's name refused unopened, the file opened for appending
// only and shared with every other writer, locked by a byte far beyond any record's end.

#include "session/RecordFile.h"

#include <windows.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "package/Package.h"
#include "session/RecordFileWords.h"

using namespace recordfile;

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
