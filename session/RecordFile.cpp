#include "session/RecordFile.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "session/RecordFileWords.h"

// What the record file does alike on every system; each system's own opening, locking and
// writing are in RecordFilePosix.cpp and RecordFileWin32.cpp.

using namespace recordfile;

namespace {

constexpr auto LockRetry = std::chrono::milliseconds(5);
// A path whose file is replaced again while the lock is waited for is looked at this often.
constexpr int PathLooks = 3;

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
