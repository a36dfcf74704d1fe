#include "window/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <utility>

#include "session/ProductText.h"
#include "window/CopyFilesAnimation.h"
#include "window/LogPane.h"
#include "window/MainWindowLayout.h"

namespace {

// A bar repaints itself whole the moment its value changes, in a paint and a flush of its own.
// Its new value is shown in the window's next paint instead, together with the size label and
// the animation, which change with every block too: one paint a block, not two. And only the
// part of the bar that the new value changes is painted again: a whole bar is a fill large
// enough for Qt to share it out among threads and wait for them.
//
// Updates are held by the attribute that QWidget::setUpdatesEnabled() sets; clearing them that
// way would mark the whole bar for repainting.
void ShowBarValue(QProgressBar* bar, int value) {
    if (bar->value() == value) {
        return;
    }
    if (!bar->updatesEnabled()) {
        bar->setValue(value);
        return;
    }
    const QRect changed = BarChange(*bar, bar->value(), value);
    bar->setAttribute(Qt::WA_UpdatesDisabled, true);
    bar->setValue(value);
    bar->setAttribute(Qt::WA_UpdatesDisabled, false);
    bar->update(changed);
}

}  // namespace

QString ApplicationTitle(const QString& programFile) {
    const QString name = QFileInfo(programFile).fileName();
    QString title = name.left(name.indexOf(QLatin1Char('.'))).toLower();
    if (!title.isEmpty()) {
        title[0] = title[0].toUpper();
    }
    return title;
}

MainWindow::MainWindow(RunSession::Setup setup, QWidget* parent)
    : QWidget(parent),
      title_(ApplicationTitle(QCoreApplication::applicationFilePath())),
      session_(std::move(setup), *this) {
    const MainWindowControls controls = LayOutMainWindow(*this);
    sizeLabel_ = controls.sizeLabel;
    downloadBar_ = controls.downloadBar;
    flashBar_ = controls.flashBar;
    activity_ = controls.activity;
    log_ = controls.log;
    connect(log_, &LogPane::CharactersTyped, this, &MainWindow::KeysTyped);
}

MainWindow::~MainWindow() = default;

int MainWindow::Run() {
    return session_.Run([this] {
        show();
        activateWindow();
    });
}

void MainWindow::KeysTyped(const QString& typed) {
    session_.KeysTyped(typed.toStdU32String());
}

void MainWindow::ShowMessageBox(Box kind, const std::string& text) {
    CentredMessageBox box(kind == Box::Error ? QMessageBox::Critical : QMessageBox::NoIcon, title_,
                          FromProductText(text));
    box.exec();
}

void MainWindow::DismissMessageBox() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
    }
}

void MainWindow::ShowLogLine(const std::string& text) {
    log_->appendPlainText(FromProductText(text));
    log_->moveCursor(QTextCursor::End);
    log_->ensureCursorVisible();
}

void MainWindow::ShowSizeLabel(const std::string& text) {
    sizeLabel_->setText(FromProductText(text));
    FitToText(sizeLabel_, &sizeLabelFit_);
}

void MainWindow::ShowDownloadProgress(int percent) {
    ShowBarValue(downloadBar_, percent);
}

void MainWindow::ShowFlashProgress(int percent) {
    ShowBarValue(flashBar_, percent);
}

void MainWindow::ShowAnimation(bool on) {
    activity_->SetActive(on);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (session_.CloseAsked()) {
        event->accept();
    } else {
        event->ignore();
    }
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->text().isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    KeysTyped(event->text());
    event->accept();
}
