/*
 * Reads record files and keeps the delivery mark beside them, with one branch per platform.
 * InputFile opens a file read-only by its native path and gives size, seek and read, over a QFile
 * on Windows and a raw descriptor elsewhere. MarkFile::Lock opens or creates the mark file and
 * holds an exclusive lock on it for as long as the returned object lives. Read and Write then work
 * on the file's first bytes at offset zero. Peek reads a mark without taking the lock, and both
 * Read and Peek go through Parse, which accepts exactly the text that Write produces.
 */
#include "records/OutboxFiles.h"

#include <QList>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace records {

namespace {

// Pause between lock attempts. With a patience of 100 ms, Lock tries at about 0, 20, 40, 60, 80
// and 100 ms, roughly six times, before it gives up.
constexpr auto LockRetry = std::chrono::milliseconds(20);

}  // namespace

// Open state, missing state and error text are all settled here. Callers test Open() before they
// use size, seek or read.
InputFile::InputFile(const std::filesystem::path& path) {
#ifdef _WIN32
    file_.setFileName(QString::fromStdWString(path.native()));
    open_ = file_.open(QIODevice::ReadOnly);
    // Tells a file that is not there apart from one that exists but cannot be opened, for example
    // for lack of permission.
    missing_ = !open_ && !file_.exists();
    if (!open_) {
        error_ = file_.errorString().toStdString();
    }
#else
    do {
        // Retried while a signal interrupts the open. O_NONBLOCK keeps the open itself from
        // waiting, as it would on a FIFO with no writer.
        handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (handle_ < 0 && errno == EINTR);
    open_ = handle_ >= 0;
    // errno is read straight after the failed open, before any other call can change it. Only
    // ENOENT counts as missing.
    missing_ = !open_ && errno == ENOENT;
    if (!open_) {
        error_ = std::strerror(errno);
    }
#endif
}

InputFile::~InputFile() {
#ifndef _WIN32
    if (handle_ >= 0) {
        ::close(handle_);
    }
#endif
}

qint64 InputFile::size() const {
#ifdef _WIN32
    return file_.size();
#else
    struct stat info {};
    // Gives -1 when fstat fails, which includes a file that never opened, where handle_ is still
    // -1.
    return ::fstat(handle_, &info) == 0 ? static_cast<qint64>(info.st_size) : -1;
#endif
}

bool InputFile::seek(qint64 offset) {
#ifdef _WIN32
    return file_.seek(offset);
#else
    // lseek returns the offset it reached, so the seek succeeds only when that equals `offset`.
    return ::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) == offset;
#endif
}

QByteArray InputFile::read(qint64 most) {
#ifdef _WIN32
    return file_.read(most);
#else
    // The buffer starts at `most` bytes and is cut to what read returned. An error and end of file
    // both give an empty array.
    QByteArray bytes(static_cast<qsizetype>(most), Qt::Uninitialized);
    ssize_t got = -1;
    do {
        got = ::read(handle_, bytes.data(), static_cast<std::size_t>(most));
    } while (got < 0 && errno == EINTR);
    bytes.resize(got > 0 ? static_cast<qsizetype>(got) : 0);
    return bytes;
#endif
}

#ifdef _WIN32
const MarkFile::Handle MarkFile::None = INVALID_HANDLE_VALUE;
#else
// Marks a MarkFile whose handle has been moved out, so the destructor closes each handle once.
const MarkFile::Handle MarkFile::None = -1;
#endif

// Accepts exactly two space-separated words: a non-negative integer, then the fingerprint. For
// example, "1234 ab12\n" trims to "1234 ab12" and gives offset 1234 and fingerprint "ab12".
// Anything else gives the default Mark, offset 0 with an empty fingerprint, so delivery starts
// from the file's start. That includes a doubled space, which splits into three words, and a
// negative offset.
Mark MarkFile::Parse(const QByteArray& text) {
    Mark mark;
    const QList<QByteArray> words = text.trimmed().split(' ');
    bool number = false;
    const qint64 offset = words.value(0).toLongLong(&number);
    if (number && offset >= 0 && words.size() == 2) {
        mark.offset = offset;
        mark.fingerprint = words[1];
    }
    return mark;
}

// Reads without the lock, so it can run while a deliverer holds the file. A file that cannot be
// opened gives the default Mark.
Mark MarkFile::Peek(const std::filesystem::path& path) {
    InputFile file(path);
    if (!file.Open()) {
        return {};
    }
    return Parse(file.read(256));
}

#ifdef _WIN32

std::optional<MarkFile> MarkFile::Lock(const std::filesystem::path& path,
                                       std::chrono::milliseconds patience, bool& busy,
                                       std::string& problem) {
    // OPEN_ALWAYS creates the mark file when it is absent. The share flags let Peek and other
    // openers still read it while it is held.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem = "cannot open " + path.string() + " (Windows error " +
                  std::to_string(::GetLastError()) + ")";
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        OVERLAPPED where{};
        // Locks one byte at offset 0, exclusively and without waiting. The lock lasts as long as
        // the handle, which the returned MarkFile owns and closes.
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &where)) {
            return MarkFile(handle);
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= until) {
            busy = true;
            ::CloseHandle(handle);
            return std::nullopt;
        }
        std::this_thread::sleep_for(LockRetry);
    }
}

MarkFile::~MarkFile() {
    if (handle_ != None) {
        ::CloseHandle(handle_);
    }
}

Mark MarkFile::Read() const {
    char text[256];
    DWORD got = 0;
    OVERLAPPED at{};
    // The zeroed OVERLAPPED makes the read start at offset 0 whatever the file pointer is.
    if (!::ReadFile(handle_, text, sizeof text, &got, &at)) {
        return {};
    }
    return Parse(QByteArray(text, static_cast<qsizetype>(got)));
}

bool MarkFile::Write(const Mark& mark, std::string& problem) {
    const QByteArray text = QByteArray::number(mark.offset) + ' ' + mark.fingerprint + '\n';
    DWORD wrote = 0;
    OVERLAPPED at{};
    if (!::WriteFile(handle_, text.constData(), static_cast<DWORD>(text.size()), &wrote, &at) ||
        wrote != static_cast<DWORD>(text.size())) {
        problem = "cannot write what has been delivered (Windows error " +
                  std::to_string(::GetLastError()) + ")";
        return false;
    }
    // The write at offset 0 leaves the tail of any longer, older mark in place. Moving to the new
    // text's end and setting the end of file cuts that tail off. For example, an old "98765
    // abcdef\n" overwritten by the 8 bytes "1234 ab\n" is truncated to 8 bytes.
    LARGE_INTEGER end{};
    end.QuadPart = text.size();
    ::SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN);
    ::SetEndOfFile(handle_);
    ::FlushFileBuffers(handle_);
    return true;
}

#else

std::optional<MarkFile> MarkFile::Lock(const std::filesystem::path& path,
                                       std::chrono::milliseconds patience, bool& busy,
                                       std::string& problem) {
    // O_CREAT makes the mark file on the first delivery. The new, empty file then reads as the
    // default Mark, offset 0.
    const int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (handle < 0) {
        problem = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The flock lock holds until the descriptor is closed, which the returned MarkFile does in
        // its destructor.
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
            return MarkFile(handle);
        }
        // EINTR is retried like a busy lock. On giving up, only EWOULDBLOCK sets `busy`; any other
        // error fills `problem` instead.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            busy = errno == EWOULDBLOCK;
            if (!busy) {
                problem = "cannot lock " + path.string() + ": " + std::strerror(errno);
            }
            ::close(handle);
            return std::nullopt;
        }
        std::this_thread::sleep_for(LockRetry);
    }
}

MarkFile::~MarkFile() {
    if (handle_ != None) {
        ::close(handle_);
    }
}

Mark MarkFile::Read() const {
    char text[256];
    // pread reads at offset 0 without moving the descriptor's position. Zero bytes or an error
    // give the default Mark.
    const ssize_t got = ::pread(handle_, text, sizeof text, 0);
    return got > 0 ? Parse(QByteArray(text, static_cast<qsizetype>(got))) : Mark{};
}

bool MarkFile::Write(const Mark& mark, std::string& problem) {
    // One short write at the start, then the rest of an older, longer mark cut off. A mark that
    // a crash leaves unreadable only makes the next delivery start from the file's start, which
    // doubles nothing.
    const QByteArray text =
        QByteArray::number(static_cast<qlonglong>(mark.offset)) + ' ' + mark.fingerprint + '\n';
    if (::pwrite(handle_, text.constData(), static_cast<std::size_t>(text.size()), 0) !=
            static_cast<ssize_t>(text.size()) ||
        ::ftruncate(handle_, text.size()) != 0) {
        problem = std::string("cannot write what has been delivered: ") + std::strerror(errno);
        return false;
    }
    ::fdatasync(handle_);
    return true;
}

#endif

}  // namespace records
