// The run record's file: lines of several writers land whole, a new line never joins a line that
// was cut short, and a line that the system takes only in part is taken back. The same tests run
// in the Windows build under Wine, with what Windows alone has: devices by name, and the package's
// files under another spelling.

#include "session/RecordFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/PackageFolder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#endif

namespace {

std::string Contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<RecordFile> OpenRecord(const std::filesystem::path& file,
                                       const support::TempFolder& package) {
    std::string problem;
    std::unique_ptr<RecordFile> record = RecordFile::Open(file, package.Path(), problem);
    EXPECT_NE(record, nullptr) << problem;
    return record;
}

const std::string Line = R"({"outcome":"upgraded"})"
                         "\n";

}  // namespace

// Three writers on one file, each with lines of its own letter, take turns: every line stands
// whole, and none was written over.
TEST(RecordFile, LinesOfSeveralWritersLandWhole) {
    support::TempFolder folder;
    support::TempFolder package;
    const std::filesystem::path path = folder.Path() / "runs.jsonl";
    std::vector<std::unique_ptr<RecordFile>> writers;
    for (int i = 0; i < 3; ++i) {
        writers.push_back(OpenRecord(path, package));
        ASSERT_NE(writers.back(), nullptr);
    }
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < writers.size(); ++i) {
            std::string error;
            ASSERT_TRUE(writers[i]->Append(std::string(1000, char('a' + i)) + '\n', error))
                << error;
        }
    }
    const std::string all = Contents(path);
    EXPECT_EQ(all.size(), 60U * 1001U) << "a later writer overwrote an earlier line";
    for (std::size_t at = 0; at + 1001 <= all.size(); at += 1001) {
        EXPECT_EQ(all.substr(at, 1001), std::string(1000, all[at]) + '\n') << "line at " << at;
    }
}

// A file whose last line lacks its line end (a copy that died while writing it) gets one before
// the new line, which then stands on its own; a whole file is only appended to.
TEST(RecordFile, ANewLineNeverJoinsALineCutShort) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } rows[] = {
        {"an empty file", "", Line},
        {"whole lines", "{\"a\":1}\n", "{\"a\":1}\n" + Line},
        {"a line cut short", "{\"a\":1}\n{\"cu", "{\"a\":1}\n{\"cu\n" + Line},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder folder;
        ASSERT_TRUE(folder.Write("runs.jsonl", row.before));
        const std::unique_ptr<RecordFile> record = OpenRecord(folder.Path() / "runs.jsonl", folder);
        ASSERT_NE(record, nullptr);
        std::string error;
        ASSERT_TRUE(record->Append(Line, error)) << error;
        EXPECT_EQ(Contents(folder.Path() / "runs.jsonl"), row.after);
    }
}

// The path is looked at before each line: a file removed since the run opened it is made afresh,
// another file put in its place takes the line (the one moved away keeps what it had), and a
// folder in its place takes nothing and is named as the reason.
TEST(RecordFile, ALineGoesWhereThePathNamesNow) {
    namespace fs = std::filesystem;
    const std::string earlier = "{\"a\":1}\n";
    const std::string other = "{\"b\":2}\n";
    const struct {
        const char* name;
        // `held`: the removed file's name is still there, held by the open file.
        void (*change)(const fs::path& path, const std::string& other, std::error_code& held);
        bool written;
        // The path's file afterwards, when it is one.
        std::string after;
        std::string error;
    } rows[] = {
        {"removed",
         [](const fs::path& path, const std::string&, std::error_code& held) {
             fs::remove(path);
             if (fs::exists(path)) {
                 held = std::make_error_code(std::errc::file_exists);
             }
         },
         true, Line + Line, ""},
        {"moved away and another file put in its place",
         [](const fs::path& path, const std::string& text, std::error_code&) {
             fs::rename(path, path.parent_path() / "moved.jsonl");
             std::ofstream(path, std::ios::binary) << text;
         },
         true, other + Line + Line, ""},
        {"replaced by a folder",
         [](const fs::path& path, const std::string&, std::error_code& held) {
             fs::remove(path);
             fs::create_directory(path, held);
         },
         false, "", "its name now stands for a folder, no longer for the file that was opened"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder folder;
        const fs::path path = folder.Path() / "runs.jsonl";
        ASSERT_TRUE(folder.Write("runs.jsonl", earlier));
        const std::unique_ptr<RecordFile> record = OpenRecord(path, folder);
        ASSERT_NE(record, nullptr);
        std::error_code changed;
        row.change(path, other, changed);
        std::string error;
        if (changed) {
            // Wine keeps a removed file that is open in its folder, as good as ever, until the
            // run lets it go: the change cannot be made here.
            std::cout << row.name << ": not possible on this system (" << changed.message()
                      << ")\n";
            continue;
        }
        EXPECT_EQ(record->Append(Line, error), row.written) << error;
        EXPECT_EQ(error, row.error);
        if (row.written) {
            // The second line finds the file the first one made or found.
            ASSERT_TRUE(record->Append(Line, error)) << error;
            EXPECT_EQ(Contents(path), row.after);
        } else {
            EXPECT_TRUE(fs::is_empty(path)) << "the folder got something";
        }
        if (fs::exists(folder.Path() / "moved.jsonl")) {
            EXPECT_EQ(Contents(folder.Path() / "moved.jsonl"), earlier);
        }
    }
}

#ifndef _WIN32

// A lock that another writer holds is never taken by force: when the holder lets it go within the
// bound, the line follows the holder's whole line; when it does not, the line is not written, the
// holder's half line stays as it was, and the reason names the bound.
TEST(RecordFile, ALockHeldByAnotherWriterIsWaitedForWithinItsBound) {
    const std::string half = "{\"holder\":";
    const std::string rest = "1}\n";
    const struct {
        const char* name;
        // How long the holder keeps the lock; none: longer than the bound.
        std::optional<std::chrono::milliseconds> holds;
        bool written;
        std::string after;
        std::string error;
    } rows[] = {
        {"let go within the bound", std::chrono::milliseconds(150), true, half + rest + Line, ""},
        {"held beyond the bound", std::nullopt, false, half,
         "another writer has held its lock for 0.4 s; the line was not written beside that "
         "writer's"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder folder;
        const std::filesystem::path path = folder.Path() / "runs.jsonl";
        ASSERT_TRUE(folder.Write("runs.jsonl", ""));
        const std::unique_ptr<RecordFile> record = OpenRecord(path, folder);
        ASSERT_NE(record, nullptr);
        record->SetLockPatience(std::chrono::milliseconds(400));

        // The other writer: a descriptor of its own, locked, half its line written.
        const int holder = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        ASSERT_EQ(::write(holder, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        std::thread finishing;
        if (row.holds) {
            finishing = std::thread([holder, &rest, holds = *row.holds] {
                std::this_thread::sleep_for(holds);
                [[maybe_unused]] const ssize_t ignored = ::write(holder, rest.data(), rest.size());
                ::flock(holder, LOCK_UN);
            });
        }
        std::string error;
        EXPECT_EQ(record->Append(Line, error), row.written) << error;
        if (finishing.joinable()) {
            finishing.join();
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(Contents(path), row.after) << "the holder's line was cut into";
        ::close(holder);
    }
}

namespace {

// A file size limit on this process for as long as it lives, with SIGXFSZ ignored as the program
// ignores it: a write past the limit writes what fits and then fails with EFBIG, as one on a
// nearly full disk does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before_);
        signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*signal_)(int) = nullptr;
};

}  // namespace

// A line the file takes only in part is taken back, so the file is as it was; the next line,
// once there is room, stands whole on a line of its own.
TEST(RecordFile, ALineWrittenInPartIsTakenBack) {
    const struct {
        const char* name;
        std::string before;
        // How many bytes the file may grow.
        rlim_t room;
    } rows[] = {
        {"room for a part of the line", "{\"a\":1}\n", 10},
        {"no room at all", "{\"a\":1}\n", 0},
        {"room for the line end that a line cut short needs, not for the line", "{\"a\":1}\n{\"cu",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::TempFolder folder;
        const std::filesystem::path path = folder.Path() / "runs.jsonl";
        ASSERT_TRUE(folder.Write("runs.jsonl", row.before));
        const std::unique_ptr<RecordFile> record = OpenRecord(path, folder);
        ASSERT_NE(record, nullptr);
        std::string error;
        {
            const FileSizeLimit limit(row.before.size() + row.room);
            EXPECT_FALSE(record->Append(Line, error));
        }
        EXPECT_EQ(error, "File too large");
        EXPECT_EQ(Contents(path), row.before) << "a part of the line stayed";

        ASSERT_TRUE(record->Append(Line, error)) << error;
        const bool cut = row.before.back() != '\n';
        EXPECT_EQ(Contents(path), row.before + (cut ? "\n" : "") + Line);
    }
}

#else

// Windows names devices and pipes by paths of their own, and opening a port would take it from
// its program: they are refused unopened. The package's files are known under any spelling.
TEST(RecordFile, DevicesPipesAndThePackagesFilesAreRefused) {
    support::PackageFolder package("001A2B\r\n", "image");
    const struct {
        const char* name;
        std::filesystem::path path;
        std::string problem;
    } rows[] = {
        {"NUL", L"NUL", "the run record NUL is not a regular file: it is a device"},
        {"a port", L"COM7", "the run record COM7 is not a regular file: it is a device"},
        {"a pipe", L"\\\\.\\pipe\\records",
         "the run record \\\\.\\pipe\\records is not a regular file: it is a named pipe"},
        {"the image in capitals", package.Path() / L"ROM.BIN", "is the package's own rom.bin"},
        {"the descriptor by a detour", package.Path() / L"." / L"install.inc",
         "is the package's own install.inc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string problem;
        EXPECT_EQ(RecordFile::Open(row.path, package.Path(), problem), nullptr);
        EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
    }
    EXPECT_EQ(Contents(package.Path() / "rom.bin"), "image");
}

// A name beyond the ANSI code page is the file's own name.
TEST(RecordFile, ANameBeyondTheCodePageIsKept) {
    support::TempFolder folder;
    support::TempFolder package;
    const std::filesystem::path path = folder.Path() / L"rec-\u0142-\u0100-\u0416-\u4e2d.jsonl";
    const std::unique_ptr<RecordFile> record = OpenRecord(path, package);
    ASSERT_NE(record, nullptr);
    std::string error;
    ASSERT_TRUE(record->Append(Line, error)) << error;
    EXPECT_EQ(Contents(path), Line);
}

#endif
