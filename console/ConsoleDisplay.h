#pragma once

#include <string>

#include "console/ProgressLine.h"
#include "session/RunSession.h"
#include "upgrade/Upgrader.h"

// The program without a window (--no-window): the same run and the same transcript, for a
// workshop's scripts and for machines without a display. It needs Qt's core alone.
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
class ConsoleDisplay final : public RunView {
public:
    // The access sequence of `setup` is not used: there is no keyboard.
    explicit ConsoleDisplay(RunSession::Setup setup,
                            ProgressLine progress = ProgressLine(stderr, false));
    ~ConsoleDisplay() override;

    // Runs the start-up, then the greeting ticks and the upgrade, until the run has ended, a
    // signal has interrupted it (one that came before the start: nothing is opened), or the
    // window would stay idle; returns the exit status.
    int Run();

    upgrade::Upgrader& Upgrade() { return session_.Upgrade(); }
    const upgrade::Upgrader& Upgrade() const { return session_.Upgrade(); }

    // RunView
    void ShowLogLine(const std::string&) override {}
    void ShowSizeLabel(const std::string&) override {}
    void ShowDownloadProgress(int percent) override;
    void ShowFlashProgress(int percent) override;
    void ShowAnimation(bool) override {}
    void ShowMessageBox(Box, const std::string&) override {}
    void CloseView() override {}
    void BeforeTranscriptLine() override;
    bool Attended() const override { return false; }

private:
    static RunSession::Setup WithoutKeyboard(RunSession::Setup setup);

    ProgressLine progress_;
    RunSession session_;
};
