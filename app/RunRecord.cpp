/*
 * Builds one JSON line for each run and appends it to the record file. RunRecord collects notes
 * while the run goes: each transcript line (NoteLine), each stage entered (NoteStage) and the
 * latency timer (NoteLatency). Compose then joins these with the Upgrader's state and verdict.
 * RecordFile opens the file for appending before the run and writes whole lines. RunEnd::Finish
 * decides whether a signal interrupted the run, writes the interruption line to the transcript and
 * appends the composed record.
 */
#include "app/RunRecord.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/Interruption.h"
#include "app/ProductText.h"
#include "app/Transcript.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using upgrade::Stage;

// Each value is masked to its low byte and written as two uppercase hex digits. For example, {1,
// 255, 256} gives "01FF00".
QString Hex(std::initializer_list<int> bytes) {
    QString text;
    for (const int byte : bytes) {
        text += QString::asprintf("%02X", byte & 0xFF);
    }
    return text;
}

// Both parts are zero-padded to two digits, so (1, 5) gives "01.05".
QString Version(int major, int minor) {
    return QString::asprintf("%02d.%02d", major, minor);
}

// Ended leaves the switch, and so does any value outside the listed stages; both get "ended".
const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Starting:
            return "start-up";
        case Stage::Greeting:
            return "greeting";
        case Stage::MachineCheck:
            return "machine check";
        case Stage::Transfer:
            return "transfer";
        case Stage::Reports:
            return "download check";
        case Stage::Flash:
            return "flash";
        case Stage::Ended:
            break;
    }
    return "ended";
}

QString Utc(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

std::string SystemError(int error) {
    return std::strerror(error);
}

}  // namespace

RunRecord::RunRecord(QString port, std::filesystem::path packageFolder)
    : port_(std::move(port)),
      folder_(std::move(packageFolder)),
      start_(QDateTime::currentDateTimeUtc()) {}

// Only the first error box is kept. Error box and notice lines never replace the last log line,
// which is what a failed record reports.
void RunRecord::NoteLine(std::string_view line) {
    if (line.starts_with(ErrorBoxPrefix)) {
        if (firstErrorBox_.empty()) {
            firstErrorBox_ = line.substr(ErrorBoxPrefix.size());
        }
    } else if (!line.starts_with(NoticePrefix)) {
        lastLogLine_ = line;
    }
}

// If a stage is entered again, emplace keeps its first time. beforeEnd_ never becomes Ended, so an
// interrupted record names the stage the run was in.
void RunRecord::NoteStage(Stage stage) {
    entered_.emplace(stage, Clock::now());
    current_ = stage;
    if (stage != Stage::Ended) {
        beforeEnd_ = stage;
    }
}

void RunRecord::NoteLatency(int timerMs, std::string hint) {
    latencyMs_ = timerMs;
    latencyHint_ = std::move(hint);
}

// This returns nothing for a stage never entered. For example, Transfer entered at 10 s and the
// next entry at 70 s gives 60.0.
std::optional<double> RunRecord::Seconds(Stage stage, Clock::time_point end) const {
    const auto begin = entered_.find(stage);
    if (begin == entered_.end()) {
        return std::nullopt;
    }
    // A stage lasts until the next one the run entered, or until the run ended.
    const auto next = std::next(begin);
    const Clock::time_point until = next != entered_.end() ? next->second : end;
    return std::chrono::duration<double>(until - begin->second).count();
}

QByteArray RunRecord::Compose(const upgrade::Upgrader& upgrader, int signal,
                              const std::string& portProblem) const {
    // Taking the time once gives the transfer and flash durations the same end.
    const Clock::time_point now = Clock::now();
    QJsonObject record;
    record["start"] = Utc(start_);
    record["end"] = Utc(QDateTime::currentDateTimeUtc());
    record["port"] = port_;

    QJsonObject package;
    package["folder"] = QString::fromStdU16String(folder_.u16string());
    // Past start-up, the package was read whole.
    if (entered_.contains(Stage::Greeting)) {
        const upgrade::UpgradeState& state = upgrader.State();
        package["oui"] = Hex({state.PackageOui[0], state.PackageOui[1], state.PackageOui[2]});
        package["model"] = FromProductText(state.ModelName);
        package["hardware"] = Version(state.PackageHwVersion[0], state.PackageHwVersion[1]);
        package["software"] = Version(state.PackageSwVersion[0], state.PackageSwVersion[1]);
        // In a supervisor upgrade the head area counts too.
        package["imageSize"] = state.ImageSize;
        package["blocks"] = state.BlockCount;
        if (state.SupervisorMode) {
            record["supervisor"] = true;
        }
    }
    record["package"] = package;

    const upgrade::BoxIdentity& identity = upgrader.Box();
    QJsonObject box;
    // Only the box fields that were learnt are written, and "box" is left out when none was.
    if (identity.Oui) {
        box["oui"] = Hex({(*identity.Oui)[0], (*identity.Oui)[1], (*identity.Oui)[2]});
    }
    if (identity.ModelName) {
        box["model"] = FromProductText(*identity.ModelName);
    }
    if (identity.HwVersion) {
        box["hardware"] = Version((*identity.HwVersion)[0], (*identity.HwVersion)[1]);
    }
    if (identity.SwVersion) {
        box["software"] = Version((*identity.SwVersion)[0], (*identity.SwVersion)[1]);
    }
    if (!box.isEmpty()) {
        record["box"] = box;
    }

    const std::optional<upgrade::Verdict>& verdict = upgrader.Ending();
    // A signal takes precedence over any verdict. With no signal, the verdict decides. With
    // neither, a start-up error needs an error box or a port problem; otherwise the outcome is
    // "closed".
    if (signal != 0) {
        record["outcome"] = "interrupted";
        record["signal"] = QString::fromStdString(interruption::SignalName(signal));
        record["stage"] = StageName(beforeEnd_);
    } else if (verdict && verdict->outcome == upgrade::Outcome::Upgraded) {
        record["outcome"] = "upgraded";
    } else if (verdict && verdict->outcome == upgrade::Outcome::Refused) {
        record["outcome"] = "refused";
        record["notice"] = FromProductText(verdict->notice);
    } else if (verdict) {
        record["outcome"] = "failed";
        record["lastLogLine"] = FromProductText(lastLogLine_);
    } else if (!firstErrorBox_.empty() || !portProblem.empty()) {
        record["outcome"] = "start-up error";
        // The first error box wins over the port problem when both exist.
        record["error"] = !firstErrorBox_.empty()
                              ? FromProductText(firstErrorBox_)
                              : "cannot open " + port_ + ": " + QString::fromStdString(portProblem);
    } else {
        record["outcome"] = "closed";
    }

    record["blocksSent"] = upgrader.BlocksSent();
    record["resends"] = upgrader.Resends();
    const auto seconds = [&](Stage stage) {
        const std::optional<double> value = Seconds(stage, now);
        // Durations are rounded to milliseconds, so 1.23456 becomes 1.235. A stage never entered
        // gives JSON null.
        return value ? QJsonValue(std::round(*value * 1000.0) / 1000.0) : QJsonValue();
    };
    record["transferSeconds"] = seconds(Stage::Transfer);
    record["flashSeconds"] = seconds(Stage::Flash);
    if (latencyMs_) {
        record["latencyMs"] = *latencyMs_;
    }
    if (!latencyHint_.empty()) {
        record["latencyHint"] = QString::fromStdString(latencyHint_);
    }
    // Compact JSON with a newline makes each record exactly one line of the file.
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}

std::unique_ptr<RecordFile> RecordFile::Open(const QString& path, std::string& error) {
    const QByteArray name = path.toLocal8Bit();
#ifdef _WIN32
    const int descriptor =
        ::_open(name.constData(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0666);
#else
    // Without waiting: a FIFO that nobody reads is refused at once instead of holding the
    // program before its start.
    const int descriptor =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
#endif
    // The system's error text goes to the caller and no file object is made.
    if (descriptor < 0) {
        error = SystemError(errno);
        return nullptr;
    }
#ifndef _WIN32
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
#endif
    return std::unique_ptr<RecordFile>(new RecordFile(descriptor));
}

RecordFile::~RecordFile() {
#ifdef _WIN32
    ::_close(descriptor_);
#else
    ::close(descriptor_);
#endif
}

// A write cut short by a signal (EINTR) is retried. A partial write is not continued: it fails
// with its own message.
bool RecordFile::Append(const QByteArray& line, std::string& error) {
    for (;;) {
#ifdef _WIN32
        const auto written =
            ::_write(descriptor_, line.constData(), static_cast<unsigned>(line.size()));
#else
        const ssize_t written =
            ::write(descriptor_, line.constData(), static_cast<std::size_t>(line.size()));
#endif
        if (written == line.size()) {
            return true;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        error = written < 0 ? SystemError(errno) : "the line was written only in part";
        return false;
    }
}

int RunEnd::Finish(const upgrade::Upgrader& upgrader, int status) {
    // A signal counts as an interruption only if the link tripped or the upgrader reached no
    // ending. A signal after a verdict on an untripped link leaves the outcome as it is.
    const int signal = interruption::Signal();
    const bool interrupted = signal != 0 && (link.Tripped() || !upgrader.Ending());
    if (interrupted) {
        TranscribeLine(
            transcript, {},
            interruption::InterruptedLine(signal, run.StageReached(), upgrader.BlocksSent(),
                                          upgrader.State().BlockCount));
        // The exit status now comes from the signal, replacing the status that was passed in.
        status = interruption::ExitStatus(signal);
    }
    if (recordFile != nullptr) {
        std::string error;
        // A port problem is recorded only when the link was never opened.
        const std::string portProblem = upgrader.LinkOpened() ? "" : link.Problem();
        if (!recordFile->Append(run.Compose(upgrader, interrupted ? signal : 0, portProblem),
                                error)) {
            // A record that cannot be written is reported, but the exit status is not changed.
            problems << "stb-downloader: the run record was not written: " << error << '\n'
                     << std::flush;
        }
    }
    return status;
}
