#pragma once

#include <string>

// How the upgrade reports to the technician. The main window realises it; tests record it.
class OperatorDisplay {
public:
    virtual ~OperatorDisplay() = default;

    virtual void AddLogLine(const std::string& text) = 0;
    virtual void SetSizeLabel(const std::string& text) = 0;
    virtual void SetDownloadProgress(int percent) = 0;  // 0 to 100
    virtual void SetFlashProgress(int percent) = 0;     // 0 to 100
    virtual void SetAnimation(bool on) = 0;
    // A modal message with one OK button; returns when it has been dismissed.
    virtual void ShowNotice(const std::string& text) = 0;
    // Closes the main window; the program ends once the running handler has returned.
    virtual void CloseWindow() = 0;
    // Lets the window events that are waiting run: repaint, key presses, timers, the drain.
    virtual void PumpEvents() = 0;
};

// The greeting tick, as the upgrade logic drives it: an interval in milliseconds, 0 = stopped.
class TickTimer {
public:
    virtual ~TickTimer() = default;
    virtual void SetInterval(int milliseconds) = 0;
    virtual int Interval() const = 0;
};
