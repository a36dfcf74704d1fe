/*
 * Turns a run's output into encoded event lines on a stream for the station. EventStream writes
 * most events at once but holds size labels and bar progress, which go out ahead of the next sent
 * event, on Flush, or from BeforeWaiting when due; each write is flushed. TranscriptEvents cuts
 * the transcript into line events, and FollowStationWord watches standard input on a detached
 * thread for the station's word. EventRun answers RunSession's view calls with these events and
 * reads the session's record for package and box facts.
 */
#include "station/EventStream.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include "package/Package.h"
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

void EventStream::Send(const Event& event) {
    // TakeHeld runs first, so held events keep their place ahead of the new one, and it clears the
    // due flag.
    Write(TakeHeld() + Encode(event));
}

void EventStream::Flush() {
    if (!held_.empty()) {
        Write(TakeHeld());
    }
}

QByteArray EventStream::TakeHeld() {
    QByteArray events;
    for (const Event& held : held_) {
        events += Encode(held);
    }
    held_.clear();
    due_ = false;
    return events;
}

void EventStream::Write(const QByteArray& events) {
    out_.write(events.constData(), events.size());
    out_.flush();
}

void EventStream::Hold(Event event, bool due) {
    if (held_.empty()) {
        // Set only by the first held event, so ProgressWait counts from the oldest one still held.
        heldSince_ = clock_();
    }
    // Sticky until TakeHeld: one bar move makes every held event due.
    due_ = due_ || due;
    // Only the latest size label is worth showing.
    if (std::holds_alternative<SizeEvent>(event)) {
        for (Event& held : held_) {
            if (std::holds_alternative<SizeEvent>(held)) {
                held = std::move(event);
                return;
            }
        }
    }
    held_.push_back(std::move(event));
}

void EventStream::BeforeWaiting() {
    // A lone size label held at t goes out at the first wait at or after t plus ProgressWait; a
    // held bar move sends everything at the next wait.
    if (!held_.empty() && (due_ || clock_() - heldSince_ >= ProgressWait)) {
        Flush();
    }
}

void EventStream::Line(std::string_view text) {
    Send(LineEvent{QByteArray(text.data(), static_cast<qsizetype>(text.size()))});
}

void EventStream::Tick(int count) {
    Send(TickEvent{count});
}

void EventStream::Waiting(bool lastBoxThere) {
    Send(WaitingEvent{lastBoxThere});
}

void EventStream::Stage(upgrade::Stage stage) {
    Send(StageEvent{stage});
}

void EventStream::Facts(const QJsonObject& record) {
    const QJsonObject package = record.value("package").toObject();
    // A record with no package object, or one without a model, sends nothing here, since toObject
    // then gives an empty object.
    if (package.contains("model") && package != package_) {
        package_ = package;
        Send(PackageEvent{package});
    }
    const QJsonObject box = record.value("box").toObject();
    if (!box.isEmpty() && box != box_) {
        box_ = box;
        Send(BoxEvent{box});
    }
}

void EventStream::End(const std::string& record, RunOutcome outcome, int status) {
    // A record that does not parse gives an empty object: no new facts, and the end event carries
    // an empty record.
    const QJsonObject fields =
        QJsonDocument::fromJson(QByteArray(record.data(), static_cast<qsizetype>(record.size())))
            .object();
    Facts(fields);
    Send(EndEvent{outcome, status, fields});
}

void EventStream::SizeLabel(const std::string& text) {
    Hold(SizeEvent{QString::fromStdString(text)}, false);
}

void EventStream::DownloadProgress(int percent) {
    // download_ starts at -1, so a first percentage of 0 is still held.
    if (percent != download_) {
        download_ = percent;
        Hold(DownloadEvent{percent}, true);
    }
}

void EventStream::FlashProgress(int percent) {
    if (percent != flash_) {
        flash_ = percent;
        Hold(FlashEvent{percent}, true);
    }
}

TranscriptEvents::int_type TranscriptEvents::overflow(int_type c) {
    // EOF writes nothing; a single character goes through xsputn so both paths share the line
    // splitting.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize TranscriptEvents::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
        // The newline itself is not sent; text after the last newline waits in line_ for a later
        // write, and an empty line still gives an empty line event.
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
            // A read interrupted by a signal is retried; any other read error ends the watch with
            // no signal raised.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return;
            }
            // End of input raises SIGTERM and ends the thread, so at most one signal is ever
            // raised from here.
            if (got == 0) {
                interruption::Raise(SIGTERM);
                return;
            }
            if (byte != '\n') {
                line += byte;
                continue;
            }
            if (const std::optional<int> signal = ReadStationWord(line)) {
                interruption::Raise(*signal);
                return;
            }
            line.clear();
        }
    }).detach();
}

// session_ is declared last, so stream_, lines_ and transcript_, which ForEvents hands to the
// session, exist before it is built.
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
    // Fields outside the braced initializer are moved over one by one.
    events.run = std::move(setup.run);
    events.stationName = std::move(setup.stationName);
    events.expectedImages = std::move(setup.expectedImages);
    return events;
}

void EventRun::BeforeWaiting(Wait wait) {
    // An idle wait sends everything held; every other wait sends it only when due.
    if (wait == Wait::Idle) {
        stream_.Flush();
    } else {
        stream_.BeforeWaiting();
    }
}

void EventRun::ShowStage(upgrade::Stage stage) {
    stream_.Stage(stage);
    // The stage is noted in the record before the view hears of it: the package once read, the
    // box as the machine check reads it.
    stream_.Facts(
        QJsonDocument::fromJson(session_.Record().Compose(session_.Upgrade(), 0, {})).object());
}

bool EventRun::BeforeGreetingTick() {
    // ticks_ counts every tick, those spent awaiting the last box's absence included.
    stream_.Tick(++ticks_);
    if (!awaitingAbsence_) {
        return true;
    }
    // Only greetings go out until the last box is gone; the tick after greets as usual.
    awaitingAbsence_ = session_.Upgrade().BoxAnswersGreeting();
    stream_.Waiting(awaitingAbsence_);
    return false;
}

void EventRun::ShowLogLine(const std::string&) {
    // The port's loss, as soon as the log has named it; a link that the station's word or a
    // signal closed is no lost port.
    if (!lostSent_ && session_.Upgrade().LinkLostLogged() && interruption::Signal() == 0) {
        // lostSent_ keeps this to one event per run, however many log lines follow.
        lostSent_ = true;
        stream_.Send(PortLostEvent{
            QString::fromStdString(package::EscapeControlBytes(session_.PortName())),
            QString::fromStdString(session_.Upgrade().LostProblem()),
            QString::fromStdString(package::EscapeControlBytes(session_.Upgrade().LostLine()))});
    }
}

void EventRun::ShowRecordLost(const std::string& file, const std::string& error) {
    stream_.Send(RecordLostEvent{QString::fromStdString(file), QString::fromStdString(error)});
}

void EventRun::ShowRunEnded(const std::string& record, RunOutcome outcome, int status) {
    // What the station acts on comes as events of their own, before the end.
    if (!session_.BoxAnswered()) {
        const std::string& error = session_.Record().FirstErrorBox();
        if (!error.empty()) {
            stream_.Send(PackageRefusedEvent{QString::fromStdString(error)});
        }
        if (!session_.Upgrade().LinkOpened()) {
            stream_.Send(PortNotOpenedEvent{
                QString::fromStdString(package::EscapeControlBytes(session_.PortName())),
                QString::fromStdString(session_.PortProblem()), session_.PortHeldElsewhere()});
        }
    }
    stream_.End(record, outcome, status);
}

}  // namespace station
