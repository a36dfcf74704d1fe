#include "records/Outbox.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <optional>
#include <thread>
#include <vector>

#include "package/Package.h"
#include "records/OutboxFiles.h"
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

QByteArray Fingerprint(QByteArrayView line) {
    if (line.size() > FingerprintBytes) {
        line = line.last(FingerprintBytes);
    }
    return QCryptographicHash::hash(line, QCryptographicHash::Sha256).toHex();
}

// A path for a message: a control character in its name shown as \x and two hex digits, as the
// program shows names elsewhere.
std::string Shown(const std::filesystem::path& path) {
#ifdef _WIN32
    const QByteArray name = QString::fromStdWString(path.native()).toLocal8Bit();
    return package::EscapeControlBytes(std::string_view(name.constData(), name.size()));
#else
    return package::EscapeControlBytes(path.native());
#endif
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
