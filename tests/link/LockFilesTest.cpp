// What stands under a port's lock file name, in a lock folder that every account may write to:
// what opening the real link on a pseudo-terminal says about it, and what --list-ports says. Each
// look runs in a child process with a time limit, so that one that would wait for good (a named
// pipe) or read for good (a link to /dev/zero) fails instead of holding up the tests.

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/PortList.h"
#include "link/PortLock.h"
#include "link/PosixSerialLink.h"
#include "tests/support/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any look takes; a look that has not ended by then never will.
constexpr std::chrono::milliseconds LookLimit = 10s;
// Far more memory than any look adds to what the test had; a look that has added this much is
// reading for good.
constexpr long LookMemory = 256L << 20;

// The memory a process has in use, in bytes; 0 when it cannot be told.
long ResidentBytes(pid_t pid) {
    FILE* statm = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
    long pages = 0;
    long resident = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Runs `look` in a child process and returns what it returned, or nothing when it had not ended
// within the limit or took more memory than any look needs (the child is then killed).
std::optional<std::string> InChild(const std::function<std::string()>& look) {
    int result[2];
    if (::pipe(result) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        const std::string said = look();
        const ssize_t written = ::write(result[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(result[1]);
    std::string said;
    bool ended = false;
    const Clock::time_point deadline = Clock::now() + LookLimit;
    const long memoryLimit = ResidentBytes(::getpid()) + LookMemory;
    while (Clock::now() < deadline && ResidentBytes(child) < memoryLimit) {
        pollfd state{result[0], POLLIN, 0};
        if (::poll(&state, 1, 50) <= 0) {
            continue;
        }
        char chunk[512];
        const ssize_t got = ::read(result[0], chunk, sizeof chunk);
        if (got <= 0) {
            ended = true;
            break;
        }
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(result[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
    return ended ? std::optional<std::string>(said) : std::nullopt;
}

// A program that has the device open, with a name of its own that holds a control byte.
class LiveHolder {
public:
    explicit LiveHolder(const std::string& device) {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("no pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_NAME, "lock\x1bholder", 0, 0, 0);
            ::open(device.c_str(), O_RDWR | O_NOCTTY);
            ::close(ready[1]);
            for (;;) {
                ::pause();
            }
        }
        // Named and holding the device once its end of the pipe has closed.
        ::close(ready[1]);
        char none = 0;
        while (::read(ready[0], &none, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~LiveHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_;
};

// A process id that no process has: one of a child that has ended and been reaped.
pid_t EndedProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) {
        return false;
    }
    const bool written =
        ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(file);
    return written;
}

std::string IdAlone(pid_t pid) {
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
    return line;
}

// Removes whatever `path` is, and the lock beside it that a take-over uses.
void RemoveLock(const std::string& path) {
    for (const std::string& file : {path, path + ".rmlock"}) {
        if (::unlink(file.c_str()) != 0) {
            ::rmdir(file.c_str());
        }
    }
}

// "{file}" in `text` replaced by the lock file's path.
std::string Fill(std::string text, const std::string& file) {
    for (std::size_t at; (at = text.find("{file}")) != std::string::npos;) {
        text.replace(at, 6, file);
    }
    return text;
}

TEST(LockFiles, WhatOpeningThePortAndTheListingSayOfEachKindWithoutWaiting) {
    PseudoTerminal box;
    const LiveHolder holder(box.SlavePath());
    const pid_t live = holder.Pid();
    const pid_t ended = EndedProcess();
    const std::string name =
        serial::LockFileName(QString::fromStdString(box.SlavePath())).toStdString();

    const std::string nameless =
        " names no process, so whose it is cannot be told: remove it if no program has the port";
    const struct {
        const char* kind;
        std::function<bool(const std::string& file)> make;
        std::string opening;  // what opening the link says; "opened" when it opens
        std::string listed;   // the port's state in the listing
    } kinds[] = {
        {"a named pipe", [](const std::string& file) { return ::mkfifo(file.c_str(), 0644) == 0; },
         "the lock file {file} is a named pipe, not a lock: remove it",
         "the lock file {file} is a named pipe, not a lock: remove it"},
        {"a link to an endless device",
         [](const std::string& file) { return ::symlink("/dev/zero", file.c_str()) == 0; },
         "the lock file {file} is a symbolic link, not a lock: remove it",
         "the lock file {file} is a symbolic link, not a lock: remove it"},
        {"a folder", [](const std::string& file) { return ::mkdir(file.c_str(), 0755) == 0; },
         "the lock file {file} is a folder, not a lock: remove it",
         "the lock file {file} is a folder, not a lock: remove it"},
        {"the id alone, of a live program that has the port",
         [&](const std::string& file) { return WriteFile(file, IdAlone(live)); },
         "in use by another program (close it, or choose another port)",
         "in use by process " + std::to_string(live) + " (lock {file})"},
        {"the id alone, of a program that has ended",
         [&](const std::string& file) { return WriteFile(file, IdAlone(ended)); }, "opened",
         "stale lock {file} (process " + std::to_string(ended) + " has ended)"},
        {"a stale lock beside a named pipe where taking it over locks",
         [&](const std::string& file) {
             return WriteFile(file, IdAlone(ended)) &&
                    ::mkfifo((file + ".rmlock").c_str(), 0644) == 0;
         },
         "the lock file {file}.rmlock is a named pipe, not a lock: remove it",
         "the lock file {file}.rmlock is a named pipe, not a lock: remove it"},
        {"-1 read as unsigned",
         [](const std::string& file) { return WriteFile(file, "4294967295\n"); },
         "the lock file {file}" + nameless, "the lock file {file}" + nameless},
        {"-1 in binary",
         [](const std::string& file) { return WriteFile(file, std::string(4, '\xff')); },
         "the lock file {file}" + nameless, "the lock file {file}" + nameless},
        {"words", [](const std::string& file) { return WriteFile(file, "locked, keep off\n"); },
         "the lock file {file}" + nameless, "the lock file {file}" + nameless},
        {"too long for a lock",
         [](const std::string& file) { return WriteFile(file, std::string(65536, '\0')); },
         "the lock file {file} is 65536 bytes long, not a lock: remove it",
         "the lock file {file} is 65536 bytes long, not a lock: remove it"},
    };

    // The listing looks in folders it is given: a folder of the test's own.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string listedLock =
        QDir(folder.path()).filePath(QString::fromStdString(name)).toStdString();
    QTemporaryDir noProcesses;
    // The link looks in the system's lock folder, where the serial port locks; only where the
    // test may write there (as root, or where the folder is open to all).
    const bool systemFolder = ::access("/var/lock", R_OK | W_OK) == 0;
    const std::string systemLock = "/var/lock/" + name;
    if (!systemFolder) {
        std::printf("/var/lock is not writable: opening the link is not tried\n");
    }

    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        ASSERT_TRUE(k.make(listedLock));
        const std::optional<std::string> state = InChild([&] {
            return PortState(QString::fromStdString(box.SlavePath()), {folder.path()},
                             noProcesses.path())
                .toStdString();
        });
        RemoveLock(listedLock);
        EXPECT_EQ(state.value_or("(did not end, or kept reading)"), Fill(k.listed, listedLock));

        if (!systemFolder) {
            continue;
        }
        // A file by this name can only be a stale lock, of a program that had a pseudo-terminal
        // of this number before the test did.
        RemoveLock(systemLock);
        ASSERT_TRUE(k.make(systemLock));
        const std::optional<std::string> opening = InChild([&] {
            PosixSerialLink link{QString::fromStdString(box.SlavePath())};
            return link.OpenLink() ? std::string("opened") : link.Problem();
        });
        RemoveLock(systemLock);
        EXPECT_EQ(opening.value_or("(did not end, or kept reading)"), Fill(k.opening, systemLock));
    }
}

}  // namespace
