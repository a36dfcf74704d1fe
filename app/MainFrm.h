#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "app/FormLook.h"
#include "app/ReportingLink.h"
#include "app/Transcript.h"
#include "link/SerialLink.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/Upgrader.h"

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QProgressBar;
class QTimer;
class CopyFilesAnimation;
class LogMemo;

// The program's one window: its behaviour. How it looks is in FormLook. It shows the upgrade's log,
// the size label, the download and flash bars and the activity animation; it carries the greeting
// tick; and it hands its events to the upgrade, catching at each event's boundary whatever error
// the upgrade raises.
//
// Everything it shows in the log, a notice or an error box is also written, one line each, to the
// transcript: log lines as they stand, notices as "notice: TEXT", error boxes as "error: TEXT".
//
// A port that does not open is explained on the problems stream (standard error): its name and
// the reason, one line, while the notice says what it always says.
//
// Closing: a close that arrives while one of the upgrade's handlers runs (while the transfer lets
// window events through, or while a notice is open) takes effect once that handler has returned;
// the running upgrade is not interrupted, and any notice it shows in the meantime only goes to
// the transcript, since the program is already ending.
class TForm1 : public QWidget, public OperatorDisplay, public TickTimer {
    Q_OBJECT
public:
    TForm1(SerialLink& link, std::filesystem::path packageFolder, std::u32string accessSequence,
           std::ostream& transcript = std::cout, std::ostream& problems = std::cerr,
           QWidget* parent = nullptr);
    ~TForm1() override;

    // The window has been created: runs the upgrade's start-up. Called before the window is
    // first shown, so that a notice or error box of the start-up appears on its own.
    void FormCreate();

    // True once the window has closed for good; the program then ends.
    bool Closed() const { return closed_; }
    // True once the box has confirmed the upgrade.
    bool Upgraded() const { return upgrader_.Upgraded(); }
    // The upgrade, for whoever keeps a record of the run.
    upgrade::Upgrader& Upgrade() { return upgrader_; }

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

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Timer1Timer();
    void RxMemoKeyPress(const QString& typed);

    // Runs one of the upgrade's handlers. An error it raises is shown in the error box and the
    // program goes on; a close asked for while it ran takes effect once it has returned.
    template <class Handler>
    void RunHandler(Handler&& handler);
    void ShowErrorBox(std::string_view message);
    void Transcribe(std::string_view prefix, std::string_view text);
    bool Ending() const { return closeRequested_ || closed_; }

    QLabel* sizeLabel_;
    TextFit sizeLabelFit_;  // the size label's text changes with every block
    QProgressBar* downloadBar_;
    QProgressBar* flashBar_;
    CopyFilesAnimation* activity_;
    LogMemo* log_;
    QTimer* greetingTimer_;

    std::ostream& transcript_;
    QString title_;
    ReportingLink link_;
    upgrade::Upgrader upgrader_;
    int runningHandlers_ = 0;
    bool closeRequested_ = false;
    bool closed_ = false;
};

// The caption of notices and error boxes: the program file's name up to its first full stop,
// all but its first letter in lower case.
QString ApplicationTitle(const QString& programFile);
