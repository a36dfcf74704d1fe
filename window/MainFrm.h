#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "link/SerialLink.h"
#include "session/RunSession.h"
#include "upgrade/OperatorDisplay.h"
#include "upgrade/Upgrader.h"
#include "window/FormLook.h"

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QProgressBar;
class CopyFilesAnimation;
class LogMemo;

// The program's one window: how it shows a run. How it looks is in FormLook; the run around the
// upgrade (the greeting tick, the transcript, errors at each handler's boundary, signals, the
// record, the exit status) is its RunSession's. It shows the upgrade's log, the size label, the
// download and flash bars and the activity animation, the notices and error boxes, and hands the
// technician's keys and his closing of the window to the session.
//
// The upgrade's operations (AddLogLine, SetSizeLabel, ...) go through the session, which writes
// the transcript and then has the window show them.
class TForm1 : public QWidget, public OperatorDisplay, public TickTimer, public RunView {
    Q_OBJECT
public:
    TForm1(RunSession::Setup setup, QWidget* parent = nullptr);
    TForm1(SerialLink& link, std::filesystem::path packageFolder, std::u32string accessSequence,
           std::ostream& transcript = std::cout, std::ostream& problems = std::cerr,
           QWidget* parent = nullptr);
    ~TForm1() override;

    // The window has been created: runs the upgrade's start-up. Called before the window is
    // first shown, so that a notice or error box of the start-up appears on its own.
    void FormCreate() { session_.FormCreate(); }
    // The whole run: start-up, then the window until it closes; returns the exit status.
    int Run();

    // True once the window has closed for good; the program then ends.
    bool Closed() const { return session_.Closed(); }
    // True once the box has confirmed the upgrade.
    bool Upgraded() const { return session_.Upgrade().Upgraded(); }
    upgrade::Upgrader& Upgrade() { return session_.Upgrade(); }
    RunSession& Session() { return session_; }

    // OperatorDisplay, through the session.
    void AddLogLine(const std::string& text) override { session_.AddLogLine(text); }
    void SetSizeLabel(const std::string& text) override { session_.SetSizeLabel(text); }
    void SetDownloadProgress(int percent) override { session_.SetDownloadProgress(percent); }
    void SetFlashProgress(int percent) override { session_.SetFlashProgress(percent); }
    void SetAnimation(bool on) override { session_.SetAnimation(on); }
    void ShowNotice(const std::string& text) override { session_.ShowNotice(text); }
    void CloseWindow() override { session_.CloseWindow(); }
    void PumpEvents() override { session_.PumpEvents(); }

    // TickTimer, through the session.
    void SetInterval(int milliseconds) override { session_.SetInterval(milliseconds); }
    int Interval() const override { return session_.Interval(); }

    // RunView
    void ShowLogLine(const std::string& text) override;
    void ShowSizeLabel(const std::string& text) override;
    void ShowDownloadProgress(int percent) override;
    void ShowFlashProgress(int percent) override;
    void ShowAnimation(bool on) override;
    void ShowMessageBox(Box kind, const std::string& text) override;
    void CloseView() override { close(); }
    void DismissMessageBox() override;
    bool Attended() const override { return true; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void RxMemoKeyPress(const QString& typed);

    QLabel* sizeLabel_;
    TextFit sizeLabelFit_;  // the size label's text changes with every block
    QProgressBar* downloadBar_;
    QProgressBar* flashBar_;
    CopyFilesAnimation* activity_;
    LogMemo* log_;
    QString title_;
    RunSession session_;
};

// The caption of notices and error boxes: the program file's name up to its first full stop,
// all but its first letter in lower case.
QString ApplicationTitle(const QString& programFile);
