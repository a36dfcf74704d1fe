#pragma once

#include <QTimer>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "app/ProgressLine.h"
#include "app/ReportingLink.h"
#include "link/SerialLink.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/Upgrader.h"

class QEventLoop;

// The program without a window (--no-window): the same upgrade and the same transcript, for a
// workshop's scripts and for machines without a display. It needs Qt's core alone: the greeting
// tick is a timer of a plain event loop.
//
// What differs from the window, because nobody is there to answer:
// - notices and error boxes go to the transcript ("notice: ...", "error: ...") and are not
//   waited for;
// - where the window would stay open and idle, the run ends with status 1: after an error box
//   at start-up (the package cannot be used), after a port that did not open (the window would
//   greet a box that cannot answer), and after a port lost before a box answered (the window
//   would greet nothing);
// - the supervisor mode cannot be entered: there is no keyboard to type its sequence into;
// - a progress line is drawn on standard error when that is a terminal.
class ConsoleDisplay final : public OperatorDisplay, public TickTimer {
public:
    ConsoleDisplay(SerialLink& link, std::filesystem::path packageFolder,
                   std::ostream& transcript = std::cout, std::ostream& problems = std::cerr,
                   ProgressLine progress = ProgressLine(stderr, false));
    ~ConsoleDisplay() override;

    // Runs the start-up, then the greeting ticks and the upgrade, until the run has ended, a
    // signal has interrupted it (one that came before the start: nothing is opened), or the
    // window would stay idle; returns the exit status (0 when the box confirmed the upgrade).
    int Run();

    upgrade::Upgrader& Upgrade() { return upgrader_; }
    const upgrade::Upgrader& Upgrade() const { return upgrader_; }
    // Whether start-up ended the run: an error box, or a port that did not open.
    bool StartUpFailed() const { return startUpFailed_; }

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
    template <class Handler>
    void RunHandler(Handler&& handler);
    void ShowErrorBox(std::string_view message);
    void Transcribe(std::string_view prefix, std::string_view text);
    void EndLoop();

    std::ostream& transcript_;
    ProgressLine progress_;
    ReportingLink link_;
    upgrade::Upgrader upgrader_;
    QTimer greetingTimer_;
    QEventLoop* loop_ = nullptr;
    bool errorShown_ = false;
    bool closed_ = false;
    bool startUpFailed_ = false;
    int runningHandlers_ = 0;
};
