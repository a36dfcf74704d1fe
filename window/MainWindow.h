#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <string_view>

#include "session/RunSession.h"
#include "window/MainWindowLayout.h"

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QProgressBar;
class CopyFilesAnimation;
class LogPane;

// The program's one window: how it shows a run. How it looks is in MainWindowLayout; the run
// around the upgrade (the greeting tick, the transcript, errors at each handler's boundary,
// signals, the record, the exit status) is its RunSession's. It shows the upgrade's log, the size
// label, the download and flash bars and the activity animation, the notices and error boxes, and
// hands the technician's keys and his closing of the window to the session.
//
// The upgrade talks to the session (its OperatorDisplay), which writes the transcript and then has
// the window show what it wrote: whoever drives a run reaches it through Session().
class MainWindow : public QWidget, public RunView {
    Q_OBJECT
public:
    explicit MainWindow(RunSession::Setup setup, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The whole run: start-up, then the window until it closes; returns the exit status.
    int Run();

    RunSession& Session() { return session_; }
    const RunSession& Session() const { return session_; }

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
    void KeysTyped(const QString& typed);

    QLabel* sizeLabel_;
    TextFit sizeLabelFit_;  // the size label's text changes with every block
    QProgressBar* downloadBar_;
    QProgressBar* flashBar_;
    CopyFilesAnimation* activity_;
    LogPane* log_;
    QString title_;
    RunSession session_;
};

// The caption of notices and error boxes: the program file's name up to its first full stop,
// all but its first letter in lower case.
QString ApplicationTitle(const QString& programFile);
