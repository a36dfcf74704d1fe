#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <QFile>
#endif

// The files of the outbox, each system's way: the record file read by its name as the system has
// it, and FILE.delivered beside it, which tells how far the record file has been delivered (the
// offset after the last delivered line and that line's fingerprint, moved only once the insert
// has committed), locked while a deliverer has it open, so that one deliverer at a time delivers
// a file.
namespace records {

// A file read by its name exactly as the system has it: on Linux a name is bytes, which need
// not be UTF-8 (Qt's file names are text and would lose such a byte).
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool Open() const { return open_; }
    bool Missing() const { return missing_; }
    const std::string& Error() const { return error_; }

    qint64 size() const;
    bool seek(qint64 offset);
    QByteArray read(qint64 most);

private:
#ifdef _WIN32
    QFile file_;
#else
    int handle_ = -1;
#endif
    bool open_ = false;
    bool missing_ = false;
    std::string error_;
};

// Where delivery stands: the offset after the last delivered line, and that line's fingerprint.
struct Mark {
    std::int64_t offset = 0;
    QByteArray fingerprint;
};

// FILE.delivered, locked while it is open.
class MarkFile {
public:
#ifdef _WIN32
    // A HANDLE, without <windows.h> in every file that includes this one.
    using Handle = void*;
#else
    using Handle = int;
#endif
    // No file: INVALID_HANDLE_VALUE on Windows, -1 elsewhere.
    static const Handle None;

    // Opens and locks it, waiting up to `patience`; `busy` tells that another deliverer holds it.
    static std::optional<MarkFile> Lock(const std::filesystem::path& path,
                                        std::chrono::milliseconds patience, bool& busy,
                                        std::string& problem);
    // Opens it for reading alone, unlocked; nothing when it is not there.
    static Mark Peek(const std::filesystem::path& path);

    MarkFile(MarkFile&& other) noexcept : handle_(other.handle_) {
        other.handle_ = None;
    }
    MarkFile(const MarkFile&) = delete;
    MarkFile& operator=(const MarkFile&) = delete;
    MarkFile& operator=(MarkFile&&) = delete;
    ~MarkFile();

    Mark Read() const;
    bool Write(const Mark& mark, std::string& problem);

private:
    explicit MarkFile(Handle handle) : handle_(handle) {}
    static Mark Parse(const QByteArray& text);

    Handle handle_;
};

}  // namespace records
