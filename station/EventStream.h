#pragma once

#include <QJsonObject>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "session/RunSession.h"
#include "station/Protocol.h"
#include "upgrade/Upgrader.h"

// A run as a station runs it (--no-window --events): everything the run shows, as events a line
// on standard output (station/Protocol.h), for the station to show on the port's tile and to
// count.
namespace station {

// The events of one run, written to the station. Each write wakes the station, and a block's
// progress would be a write or two in every block: the bars' events and the size label are held
// back instead, and go out with the next event of another kind, before the run next waits for
// the box once a bar has moved or the oldest has waited ProgressWait, and before the run waits
// idle. A bar's event goes out only when its percentage changes, and a size label held back
// gives way to the next one: the station sees each bar move as it moves, and the last label.
class EventStream {
public:
    // How long progress may be held back: far inside the station's silence limit, so that a run
    // whose bars move slowly (a long image) is still heard from.
    static constexpr std::chrono::milliseconds ProgressWait{1000};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit EventStream(std::ostream& out, Clock clock = std::chrono::steady_clock::now)
        : out_(out), clock_(std::move(clock)) {}

    // Goes out at once, after what is held back.
    void Send(const Event& event);
    void Line(std::string_view text);
    void Tick(int count);
    void Waiting(bool lastBoxThere);
    void Stage(upgrade::Stage stage);
    // The package and the box, from the record as it stands; each only when it has changed.
    void Facts(const QJsonObject& record);
    void End(const std::string& record, RunOutcome outcome, int status);
    // Held back.
    void SizeLabel(const std::string& text);
    void DownloadProgress(int percent);
    void FlashProgress(int percent);
    // The run is about to wait for the box: what is held back goes out if it is due.
    void BeforeWaiting();
    // What is held back goes out now.
    void Flush();

private:
    void Hold(Event event, bool due);
    QByteArray TakeHeld();
    void Write(const QByteArray& events);

    std::ostream& out_;
    Clock clock_;
    QJsonObject package_;
    QJsonObject box_;
    std::vector<Event> held_;
    std::chrono::steady_clock::time_point heldSince_;
    bool due_ = false;
    int download_ = -1;
    int flash_ = -1;
};

// The run's transcript as events: each line written to it, once complete, goes out as a line
// event.
class TranscriptEvents final : public std::streambuf {
public:
    explicit TranscriptEvents(EventStream& events) : events_(events) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    EventStream& events_;
    std::string line_;
};

// The station's word to a run it drives, on the run's standard input (StationWord): a line with
// the number of a signal that ends the program cleanly ends the run as that signal would (on
// Windows too, where a process has no signal to send another; the number is then the console
// event's, as the station itself got it), and the input's end (the station has gone) as SIGTERM
// would. Either way the box in progress ends through the interrupted path: its last line, its
// record, the port's lock released. Watched on a thread of its own from the call on; an input that
// cannot be read is no word, and neither is any other line.
void FollowStationWord();

// The front end of a run that a station drives: the run session's run without a window, its
// events on `events` in place of the transcript. With `afterBox`, it first greets until one
// greeting goes unanswered, so that the box of the run before, still connected, is not taken for
// a new one. Like the console, it has no keyboard, waits for no message box, and ends where the
// window would stay idle (a port lost before a box answered among them: the station tries the
// port again). Only a run in which a box answered writes a record.
class EventRun final : public RunView {
public:
    EventRun(RunSession::Setup setup, std::ostream& events, bool afterBox);

    // Runs until the run has ended; returns the exit status.
    int Run() { return session_.Run(); }

    // RunView
    void ShowLogLine(const std::string& text) override;
    void ShowSizeLabel(const std::string& text) override { stream_.SizeLabel(text); }
    void ShowDownloadProgress(int percent) override { stream_.DownloadProgress(percent); }
    void ShowFlashProgress(int percent) override { stream_.FlashProgress(percent); }
    void ShowAnimation(bool) override {}
    void ShowMessageBox(Box, const std::string&) override {}
    void CloseView() override {}
    bool Attended() const override { return false; }
    void ShowStage(upgrade::Stage stage) override;
    void BeforeWaiting(Wait wait) override;
    bool WorksAfterHandOver() const override { return false; }
    bool BeforeGreetingTick() override;
    void ShowRecordLost(const std::string& file, const std::string& error) override;
    void ShowRunEnded(const std::string& record, RunOutcome outcome, int status) override;

private:
    RunSession::Setup ForEvents(RunSession::Setup setup);

    EventStream stream_;
    TranscriptEvents lines_;
    std::ostream transcript_;
    bool awaitingAbsence_;
    int ticks_ = 0;
    bool lostSent_ = false;
    RunSession session_;
};

}  // namespace station
