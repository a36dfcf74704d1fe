#include "records/Outbox.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <optional>
#include <thread>
#include <vector>

#include "records/RunLine.h"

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

// A line's fingerprint is the SHA-256 of its last bytes, up to this many.
constexpr qsizetype FingerprintBytes = 1 << 16;
// The record file is read this much at a time.
constexpr qint64 ChunkBytes = 1 << 20;
constexpr auto LockRetry = std::chrono::milliseconds(20);

QByteArray Fingerprint(QByteArrayView line) {
    if (line.size() > FingerprintBytes) {
        line = line.last(FingerprintBytes);
    }
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex();
}

// A file read by its name exactly as the system has it: on Linux a name is bytes, which need
// not be UTF-8 (Qt's file names are text and would lose such a byte).
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) {
#ifdef _WIN32
        file_.setFileName(QString::fromStdWString(path.native()));
        open_ = file_.open(QIODevice::ReadOnly);
        missing_ = !open_ && !file_.exists();
        if (!open_) {
            error_ = file_.errorString().toStdString();
        }
#else
        do {
            handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (handle_ < 0 && errno == EINTR);
        open_ = handle_ >= 0;
        missing_ = !open_ && errno == ENOENT;
        if (!open_) {
            error_ = std::strerror(errno);
        }
#endif
    }
    ~InputFile() {
#ifndef _WIN32
        if (handle_ >= 0) {
            ::close(handle_);
        }
#endif
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool Open() const {
        return open_;
    }
    bool Missing() const {
        return missing_;
    }
    const std::string& Error() const {
        return error_;
    }

    qint64 size() const {
#ifdef _WIN32
        return file_.size();
#else
        struct stat info {};
        return ::fstat(handle_, &info) == 0 ? static_cast<qint64>(info.st_size) : -1;
#endif
    }
    bool seek(qint64 offset) {
#ifdef _WIN32
        return file_.seek(offset);
#else
        return ::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) == offset;
#endif
    }
    QByteArray read(qint64 most) {
#ifdef _WIN32
        return file_.read(most);
#else
        QByteArray bytes(static_cast<qsizetype>(most), Qt::Uninitialized);
        ssize_t got = -1;
        do {
            got = ::read(handle_, bytes.data(), static_cast<std::size_t>(most));
        } while (got < 0 && errno == EINTR);
        bytes.resize(got > 0 ? static_cast<qsizetype>(got) : 0);
        return bytes;
#endif
    }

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
    using Handle = HANDLE;
    static inline const Handle None = INVALID_HANDLE_VALUE;
#else
    using Handle = int;
    static inline const Handle None = -1;
#endif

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
    const int handle = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (handle < 0) {
        problem = "cannot open " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
            return MarkFile(handle);
        }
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

// A path for a message: a control character in its name shown as \x and two hex digits, as the
// program shows names elsewhere.
std::string Shown(const std::filesystem::path& path) {
#ifdef _WIN32
    const QByteArray name = QString::fromStdWString(path.native()).toLocal8Bit();
#else
    const std::string& name = path.native();
#endif
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            constexpr char Digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += Digits[byte >> 4];
            shown += Digits[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The mark checked against the file: a mark beyond its end, or one whose line is not the line
// the file has there, belongs to another file that had this name. Delivery then starts from the
// file's start; the runs there already are not doubled.
Mark Checked(InputFile& file, Mark mark) {
    if (mark.offset == 0) {
        return {};
    }
    if (mark.offset > file.size()) {
        return {};
    }
    const qint64 from = std::max<qint64>(0, mark.offset - FingerprintBytes);
    if (!file.seek(from)) {
        return {};
    }
    const QByteArray before = file.read(mark.offset - from);
    if (before.isEmpty() || before.back() != '\n') {
        return {};
    }
    // The line that ends there, or its last FingerprintBytes where it is longer.
    const qsizetype start = before.size() < 2 ? 0 : before.lastIndexOf('\n', before.size() - 2) + 1;
    if (Fingerprint(QByteArrayView(before).sliced(start)) != mark.fingerprint) {
        return {};
    }
    return mark;
}

struct Pending {
    RunLine line;
    std::int64_t at = 0;
};

// The values of one row, in the order of the insert's columns.
void AddValues(const RunLine& line, std::vector<Parameter>& values) {
    values.emplace_back(line.run);
    values.emplace_back(line.record);
    values.push_back(line.original);
    values.insert(values.end(), line.columns.begin(), line.columns.end());
}

std::string InsertSql(std::size_t rows) {
    std::string sql = "INSERT INTO stb_runs (run, record, original";
    for (const char* column : RunColumns()) {
        sql += ", ";
        sql += column;
    }
    sql += ") VALUES ";
    const std::size_t perRow = 3 + RunColumns().size();
    int number = 1;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t value = 0; value < perRow; ++value) {
            sql += value == 0 ? "" : ", ";
            sql += "$" + std::to_string(number++);
            if (value == 0) {
                sql += "::uuid";
            } else if (value == 1) {
                sql += "::jsonb";
            } else if (value == 5 || value == 6) {
                sql += "::timestamptz";
            }
        }
        sql += ")";
    }
    sql += " ON CONFLICT (run) DO NOTHING";
    return sql;
}

// Whether the server refused the row's data itself (a value it cannot take), as opposed to the
// connection, the table or the role: such a row is left out, and the rest goes on.
bool RowRefused(const Answer& answer) {
    return answer.sqlState.size() == 5 &&
           (answer.sqlState.starts_with("22") || answer.sqlState.starts_with("23"));
}

}  // namespace

Outbox::Outbox(std::filesystem::path recordFile, std::function<void(const std::string&)> report)
    : file_(std::move(recordFile)), report_(std::move(report)) {}

std::filesystem::path Outbox::DeliveredFile(const std::filesystem::path& recordFile) {
    std::filesystem::path path = recordFile;
    path += ".delivered";
    return path;
}

int Outbox::Waiting() {
    InputFile file(file_);
    if (!file.Open()) {
        return 0;
    }
    const Mark mark = Checked(file, MarkFile::Peek(DeliveredFile(file_)));
    if (!file.seek(mark.offset)) {
        return 0;
    }
    int waiting = 0;
    QByteArray rest;
    for (;;) {
        const QByteArray chunk = file.read(ChunkBytes);
        if (chunk.isEmpty()) {
            break;
        }
        rest += chunk;
        qsizetype start = 0;
        for (qsizetype end = rest.indexOf('\n'); end >= 0; end = rest.indexOf('\n', start)) {
            if (ReadRunLine(std::string_view(rest.constData() + start,
                                             static_cast<std::size_t>(end - start)))
                    .kind == LineKind::Run) {
                ++waiting;
            }
            start = end + 1;
        }
        rest.remove(0, start);
    }
    return waiting;
}

Delivery Outbox::Deliver(Connection& connection, std::chrono::milliseconds lockPatience) {
    Delivery delivery;
    std::error_code absent;
    if (!std::filesystem::exists(file_, absent) && !absent) {
        // Nothing was ever written: nothing waits, and no mark is made beside a file that is not
        // there.
        delivery.complete = true;
        return delivery;
    }
    bool busy = false;
    std::optional<MarkFile> state =
        MarkFile::Lock(DeliveredFile(file_), lockPatience, busy, delivery.problem);
    if (!state) {
        if (busy) {
            delivery.problem =
                "another program is delivering the records of " + Shown(file_) + " now";
        }
        delivery.waiting = Waiting();
        return delivery;
    }
    InputFile file(file_);
    if (!file.Open()) {
        if (file.Missing()) {
            delivery.complete = true;
        } else {
            delivery.problem = "cannot read " + Shown(file_) + ": " + file.Error();
        }
        return delivery;
    }
    Mark mark = Checked(file, state->Read());
    if (!file.seek(mark.offset)) {
        delivery.problem = "cannot read " + Shown(file_);
        return delivery;
    }

    // Lines read and not yet committed: the runs to send, and the lines left out among them,
    // reported once the mark has passed them.
    std::vector<Pending> runs;
    std::vector<std::string> leftOut;
    Mark reached = mark;
    const auto fail = [&](std::string problem) {
        delivery.problem = std::move(problem);
        delivery.waiting = Waiting();
        return delivery;
    };
    // Sends what is pending and moves the mark to `next`; false when the database did not take it.
    const auto commit = [&](const Mark& next) {
        if (!runs.empty()) {
            std::vector<Parameter> values;
            for (const Pending& pending : runs) {
                AddValues(pending.line, values);
            }
            Answer answer = connection.Run(InsertSql(runs.size()), values);
            if (!answer.ok && RowRefused(answer)) {
                // One of them holds what the server cannot take: each on its own, to find it.
                for (const Pending& pending : runs) {
                    std::vector<Parameter> one;
                    AddValues(pending.line, one);
                    answer = connection.Run(InsertSql(1), one);
                    if (!answer.ok && RowRefused(answer)) {
                        leftOut.push_back(
                            "the record at byte " + std::to_string(pending.at) + " of " +
                            Shown(file_) +
                            " is left out of the database, which refused it: " + answer.error);
                        --delivery.delivered;
                        ++delivery.skipped;
                    } else if (!answer.ok) {
                        break;
                    }
                }
            }
            if (!answer.ok && !RowRefused(answer)) {
                delivery.problem = "the database did not take the records: " + answer.error;
                return false;
            }
            delivery.delivered += static_cast<int>(runs.size());
        }
        if (next.offset != mark.offset && !state->Write(next, delivery.problem)) {
            return false;
        }
        mark = next;
        runs.clear();
        for (const std::string& report : leftOut) {
            if (report_) {
                report_(report);
            }
        }
        leftOut.clear();
        return true;
    };

    QByteArray rest;
    std::int64_t restAt = mark.offset;
    for (;;) {
        const QByteArray chunk = file.read(ChunkBytes);
        if (chunk.isEmpty()) {
            break;
        }
        delivery.bytesRead += chunk.size();
        rest += chunk;
        qsizetype start = 0;
        for (qsizetype end = rest.indexOf('\n'); end >= 0; end = rest.indexOf('\n', start)) {
            const std::int64_t at = restAt + start;
            RunLine line = ReadRunLine(
                std::string_view(rest.constData() + start, static_cast<std::size_t>(end - start)));
            reached.offset = restAt + end + 1;
            reached.fingerprint = Fingerprint(QByteArrayView(rest).sliced(start, end + 1 - start));
            if (line.kind == LineKind::Run) {
                runs.push_back({std::move(line), at});
            } else if (line.kind == LineKind::Broken) {
                ++delivery.skipped;
                leftOut.push_back("the line at byte " + std::to_string(at) + " of " + Shown(file_) +
                                  " is " + line.problem + ": it is left out of the database");
            }
            start = end + 1;
            if (runs.size() >= static_cast<std::size_t>(BatchRuns) && !commit(reached)) {
                return fail(delivery.problem);
            }
        }
        restAt += start;
        rest.remove(0, start);
    }
    if (!commit(reached)) {
        return fail(delivery.problem);
    }
    delivery.complete = true;
    return delivery;
}

}  // namespace records
