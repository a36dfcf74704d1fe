#include "station/EventStream.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "session/Interruption.h"
#include "session/RunRecord.h"

#ifdef _WIN32
#include <io.h>
#define STB_READ ::_read
#else
#include <unistd.h>
#define STB_READ ::read
#endif

namespace station {

void EventStream::Write(const QJsonObject& event) {
    out_ << QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString() << '\n' << std::flush;
}

void EventStream::Line(std::string_view text) {
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    // JSON carries text; a line with bytes that are not UTF-8 (from the package or the box) goes
    // whole in base64, so that the station's log is the run's transcript byte for byte.
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() == bytes) {
        Write({{"line", decoded}});
    } else {
        Write({{"lineBytes", QString::fromLatin1(bytes.toBase64())}});
    }
}

void EventStream::Tick(int count) {
    Write({{"tick", count}});
}

void EventStream::Waiting(bool lastBoxThere) {
    Write({{"waiting", lastBoxThere}});
}

void EventStream::Stage(upgrade::Stage stage) {
    Write({{"stage", StageName(stage)}});
}

void EventStream::Facts(const QJsonObject& record) {
    const QJsonObject package = record.value("package").toObject();
    if (package.contains("model") && package != package_) {
        package_ = package;
        Write({{"package", package}});
    }
    const QJsonObject box = record.value("box").toObject();
    if (!box.isEmpty() && box != box_) {
        box_ = box;
        Write({{"box", box}});
    }
}

void EventStream::End(const std::string& record, int status) {
    const QJsonObject fields =
        QJsonDocument::fromJson(QByteArray(record.data(), static_cast<qsizetype>(record.size())))
            .object();
    Facts(fields);
    Write({{"end",
            QJsonObject{
                {"outcome", fields.value("outcome")}, {"status", status}, {"record", fields}}}});
}

void EventStream::SizeLabel(const std::string& text) {
    Write({{"size", QString::fromStdString(text)}});
}

void EventStream::DownloadProgress(int percent) {
    Write({{"download", percent}});
}

void EventStream::FlashProgress(int percent) {
    Write({{"flash", percent}});
}

TranscriptEvents::int_type TranscriptEvents::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize TranscriptEvents::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
        if (text[i] == '\n') {
            events_.Line(line_);
            line_.clear();
        } else {
            line_ += text[i];
        }
    }
    return count;
}

void FollowStationWord() {
    std::thread([] {
        constexpr int StandardInput = 0;
        std::string line;
        for (;;) {
            char byte = 0;
            const auto got = STB_READ(StandardInput, &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return;
            }
            if (got == 0) {
                interruption::Raise(SIGTERM);
                return;
            }
            if (byte != '\n') {
                line += byte;
                continue;
            }
            const int signal = std::atoi(line.c_str());
            if (signal > 0) {
                interruption::Raise(signal);
                return;
            }
            line.clear();
        }
    }).detach();
}

std::string StationWord(int signal) {
    return std::to_string(signal) + '\n';
}

EventRun::EventRun(RunSession::Setup setup, std::ostream& events, bool afterBox)
    : stream_(events),
      lines_(stream_),
      transcript_(&lines_),
      awaitingAbsence_(afterBox),
      session_(ForEvents(std::move(setup)), *this) {}

RunSession::Setup EventRun::ForEvents(RunSession::Setup setup) {
    // No keyboard, so no access sequence: the supervisor mode cannot be entered. A run that ends
    // without a box (the port went away, the station ends) is no box, and has no record.
    RunSession::Setup events{setup.link,        std::move(setup.packageFolder),
                             std::u32string{},  transcript_,
                             setup.problems,    setup.recordFile,
                             setup.latencyHint, true};
    events.run = std::move(setup.run);
    events.stationName = std::move(setup.stationName);
    return events;
}

void EventRun::ShowStage(upgrade::Stage stage) {
    stream_.Stage(stage);
    // The stage is noted in the record before the view hears of it: the package once read, the
    // box as the machine check reads it.
    stream_.Facts(
        QJsonDocument::fromJson(session_.Record().Compose(session_.Upgrade(), 0, {})).object());
}

bool EventRun::BeforeGreetingTick() {
    stream_.Tick(++ticks_);
    if (!awaitingAbsence_) {
        return true;
    }
    // Only greetings go out until the last box is gone; the tick after greets as usual.
    awaitingAbsence_ = session_.Upgrade().BoxAnswersGreeting();
    stream_.Waiting(awaitingAbsence_);
    return false;
}

void EventRun::ShowRunEnded(const std::string& record, int status) {
    stream_.End(record, status);
}

}  // namespace station
