#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// The file the run records are appended to (--record FILE), which several copies of the program
// may share. It is opened at start-up, before the port, so that a file that cannot take the
// record stops the program before any byte goes to a box, instead of losing the record after the
// upgrade.
//
// Only a regular file is taken: a named pipe whose reader stops reading would hold the program
// after the box's verdict, where no signal ends it, and a device swallows or refuses the record.
// Neither is ever waited on. The package's own install.inc and rom.bin are refused too, under
// whatever name or link they are given, so that a record never lands in the image.
class RecordFile {
public:
    // Opens `path` for appending, creating it if need be; nothing when it cannot be used, with
    // `problem` saying why in one sentence that names the file (without the program's name).
    // `packageFolder` holds the package whose files the record must not be.
    static std::unique_ptr<RecordFile> Open(const std::filesystem::path& path,
                                            const std::filesystem::path& packageFolder,
                                            std::string& problem);
    ~RecordFile();

    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends one line (ending in a line feed) whole or not at all. The copies that share the
    // file take turns through a lock on it, held for one line. A lock that another writer holds
    // is waited for up to LockPatience and never taken by force: the line would split the one
    // that writer is writing. A file whose last line lacks its line end (a copy that died while
    // writing, or a writer other than this program) gets one first, so that the new line stands
    // on its own. When the system writes only part of the line (a full disk, a size limit), the
    // part is taken back if nothing was appended after it.
    //
    // The path is looked at first: a file removed since it was opened (a record moved away to be
    // read, say) is made afresh, and another file put in its place is appended to instead, so
    // that the line lands where a reader of the path looks for it; anything else in its place (a
    // folder) is not written to. False, with `error`, when the line could not be written whole.
    bool Append(std::string_view line, std::string& error);

    // How long a lock held by another writer is waited for. The copies hold it for microseconds;
    // a holder that keeps it for seconds is busy with something the line must not cut into.
    static constexpr std::chrono::seconds LockPatience{10};
    // Another bound in place of LockPatience, for this file only.
    void SetLockPatience(std::chrono::milliseconds patience) { lockPatience_ = patience; }

    // The file's name as given, for a message: a control character in it is shown as \x and two
    // hex digits, as the transcript shows it.
    const std::string& Shown() const { return shown_; }

private:
#ifdef _WIN32
    using Handle = void*;
#else
    using Handle = int;
#endif
    RecordFile(Handle handle, std::string shown) : handle_(handle), shown_(std::move(shown)) {}

    // The file as Open has opened it, its path made absolute.
    static std::unique_ptr<RecordFile> Opened(Handle handle, std::string shown,
                                              const std::filesystem::path& path,
                                              const std::filesystem::path& packageFolder);
    // Whether the path still names the open file.
    enum class Named { ThisFile, AnotherFile, Nothing };
    enum class Lock { Taken, HeldByAnother, NotKept };
    // What the path names now; Nothing, with `error`, for something that is not a regular file or
    // a path that cannot be looked at.
    Named LookAtPath(std::string& error) const;
    // Opens the path afresh in place of the file that was opened.
    bool Reopen(std::string& error);
    Lock TakeLock() const;
    void ReleaseLock() const;
    // Appends `line` to the open file, whose lock is taken or not kept by its file system.
    bool Write(std::string_view line, std::string& error);

    Handle handle_;
    std::string shown_;
    // Absolute, so that a change of the current folder does not move it.
    std::filesystem::path path_;
    std::filesystem::path packageFolder_;
    std::chrono::milliseconds lockPatience_ = LockPatience;
};

// A path as text for a message: its name as given, a control character in it shown as \x and two
// hex digits.
std::string ShownPath(const std::filesystem::path& path);
