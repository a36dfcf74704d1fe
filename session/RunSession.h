#pragma once

#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "link/SerialLink.h"
#include "session/ImageDigest.h"
#include "session/LatencyHint.h"
#include "session/RunOutcome.h"
#include "session/RunRecord.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/Upgrader.h"

class QEventLoop;

// What a front end shows of a run, and how. The run session has written each line to the
// transcript before it hands it on; a front end only shows.
class RunView {
public:
    enum class Box { Notice, Error };

    virtual ~RunView() = default;

    virtual void ShowLogLine(const std::string& text) = 0;
    virtual void ShowSizeLabel(const std::string& text) = 0;
    virtual void ShowDownloadProgress(int percent) = 0;
    virtual void ShowFlashProgress(int percent) = 0;
    virtual void ShowAnimation(bool on) = 0;
    // A message box, returning once the technician has dismissed it. Only a front end with a
    // technician in front of it is asked (Attended()), and not while the run is ending.
    virtual void ShowMessageBox(Box kind, const std::string& text) = 0;
    // The run has ended: the window closes. Nothing to do for a front end without one.
    virtual void CloseView() = 0;
    // A signal asks the run to end: a message box that waits for OK goes away.
    virtual void DismissMessageBox() {}
    // A transcript line is about to be written (a progress line on the same terminal gives way).
    virtual void BeforeTranscriptLine() {}
    // The upgrade has entered a stage; the run record has noted it.
    virtual void ShowStage(upgrade::Stage) {}
    // The run is about to wait: for the box (it talks to the link), or idle in its event loop
    // for as long as it takes. A front end that holds back what it shows, to pass it on in fewer
    // pieces, passes it on before an idle wait, and before a wait for the box once it is due.
    enum class Wait { ForTheBox, Idle };
    virtual void BeforeWaiting(Wait) {}
    // Whether the front end has work of its own right after a frame's hand-over (a window
    // repaints): the link then first gives way to the system's output
    // (SerialLink::GiveWayToOutput). One that only passes a few bytes on has nothing to give
    // way to, and the wait would cost it a wake-up a block.
    virtual bool WorksAfterHandOver() const { return true; }
    // A greeting tick is due. False: the upgrade's own tick is left out this time, the front end
    // having used it (a station that first waits for the last box to go greets on its own).
    virtual bool BeforeGreetingTick() { return true; }
    // The run's record could not be written to `file` (as the run names it), for `error`; said
    // on the problems stream already.
    virtual void ShowRecordLost(const std::string& /*file*/, const std::string& /*error*/) {}
    // The run has ended: its record as composed (empty if it could not be), whether or not a
    // record file takes it, its outcome and the exit status.
    virtual void ShowRunEnded(const std::string& /*record*/, RunOutcome /*outcome*/,
                              int /*status*/) {}

    // Whether a technician is there to answer. Without one, message boxes are not waited for,
    // and where the window would stay open and idle (an error box at start-up, a port that did
    // not open, a line lost before any box answered) the run ends with status 1 instead.
    virtual bool Attended() const = 0;
};

// Everything a run needs around its upgrade, whatever front end shows it: the greeting tick, the
// boundary at which each handler's errors are caught and shown, the transcript, the end of a run
// that a signal interrupts, the run's record and its exit status. The window and the console are
// front ends of this one class (RunView): they show, and hand in what the technician does; a new
// front end adds only its own showing.
//
// Closing: a close asked for while one of the upgrade's handlers runs (the transfer lets events
// through, a notice waits for OK) takes effect once that handler has returned; the running
// upgrade is not interrupted, and a notice it shows meanwhile only goes to the transcript.
class RunSession final : public OperatorDisplay, public TickTimer {
public:
    struct Setup {
        SerialLink& link;
        std::filesystem::path packageFolder;
        // Unless exactly six characters, the supervisor mode cannot be entered.
        std::u32string accessSequence;
        std::ostream& transcript;
        // Where a port that does not open is explained, and a record that was not written.
        std::ostream& problems;
        // Null without --record.
        RecordFile* recordFile = nullptr;
        // Points out a slow USB serial adapter as the run starts to greet; null: nothing to say.
        LatencyHint* latencyHint = nullptr;
        // Only a run in which a box answered appends its record: for a run that waits for the
        // next box and may end without one (the port went away, a station ends).
        bool recordOnlyABox = false;
        // The images a station read at its start: the run sends those or nothing (empty: the
        // package is taken as it is read).
        std::vector<digest::ExpectedImage> expectedImages = {};
        // The run's id in its record (a UUID, as a station hands it to its run); empty: a new
        // random one.
        std::string run = {};
        // The name the record gives the station or PC; empty: the host's name.
        std::string stationName = {};
    };

    RunSession(Setup setup, RunView& view);
    ~RunSession() override;

    // The run from start to end: start-up, the greeting ticks and the upgrade, within an event
    // loop of its own, until the run has ended (the window closed, a verdict without a
    // technician, a signal). `present` is called once start-up has left the run going, to show
    // the front end. Returns the exit status.
    int Run(const std::function<void()>& present = {});

    // Start-up alone (for a front end that runs its own loop): the upgrade's Start.
    void Start();
    // Characters typed by the technician.
    void KeysTyped(std::u32string_view keys);
    // The front end is asked to close (the technician closed the window). False while a handler
    // runs: the close then takes effect once it has returned.
    bool CloseAsked();

    // Whether the run has ended for good.
    bool Closed() const { return closed_; }
    upgrade::Upgrader& Upgrade() { return upgrader_; }
    const upgrade::Upgrader& Upgrade() const { return upgrader_; }
    // The run's record as it stands.
    const RunRecord& Record() const { return record_; }
    // Whether a box answered the greeting: the run went past it.
    bool BoxAnswered() const;
    // The port's name, and why it did not open (empty while it has not failed to).
    std::string PortName() const;
    const std::string& PortProblem() const;
    // Whether it did not open because another program has it.
    bool PortHeldElsewhere() const;
    // The exit status and the record of a run that has ended: the last line of a run that a
    // signal interrupted, the record appended. Called once, by Run() or by whoever ran the loop.
    int Finish();

    // OperatorDisplay
    void AddLogLine(const std::string& text) override;
    void SetSizeLabel(const std::string& text) override;
    void SetDownloadProgress(int percent) override;
    void SetFlashProgress(int percent) override;
    void SetAnimation(bool on) override;
    void ShowNotice(const std::string& text) override;
    void CloseWindow() override;
    void PumpEvents() override;

    // TickTimer
    void SetInterval(int milliseconds) override;
    int Interval() const override;

private:
    class SessionLink;

    template <class Handler>
    void RunHandler(Handler&& handler);
    void ShowErrorBox(std::string_view message);
    void Transcribe(std::string_view prefix, std::string_view text);
    void RequestClose();
    void CloseNow();
    bool Ending() const { return closeRequested_ || closed_; }
    // Without a technician: the run would stay idle from here on (an error box, a port that did
    // not open, a port lost before a box answered).
    bool IdleForGood() const;
    void SignalArrived();

    std::unique_ptr<SessionLink> link_;
    RunView& view_;
    std::ostream& transcript_;
    std::ostream& problems_;
    RecordFile* recordFile_;
    bool recordOnlyABox_;
    RunRecord record_;
    upgrade::Upgrader upgrader_;
    QTimer greetingTimer_;
    QEventLoop* loop_ = nullptr;
    int runningHandlers_ = 0;
    bool errorShown_ = false;
    bool closeRequested_ = false;
    bool closed_ = false;
};
