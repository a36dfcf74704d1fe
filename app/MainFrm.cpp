#include "app/MainFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <utility>

#include "app/CopyFilesAnimation.h"
#include "app/FormLook.h"
#include "app/LogMemo.h"
#include "app/ProductText.h"
#include "app/Settings.h"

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

TForm1::TForm1(SerialLink& link, std::filesystem::path packageFolder, std::u32string accessSequence,
               std::ostream& transcript, std::ostream& problems, QWidget* parent)
    : QWidget(parent),
      transcript_(transcript),
      title_(ApplicationTitle(QCoreApplication::applicationFilePath())),
      link_(link, ProgramName, problems),
      upgrader_(link_, *this, *this, std::move(packageFolder), std::move(accessSequence)) {
    const FormControls controls = LayOutForm(*this);
    sizeLabel_ = controls.sizeLabel;
    downloadBar_ = controls.downloadBar;
    flashBar_ = controls.flashBar;
    activity_ = controls.activity;
    log_ = controls.log;
    connect(log_, &LogMemo::CharactersTyped, this, &TForm1::RxMemoKeyPress);

    greetingTimer_ = new QTimer(this);
    greetingTimer_->setObjectName("Timer1");
    connect(greetingTimer_, &QTimer::timeout, this, &TForm1::Timer1Timer);
}

TForm1::~TForm1() = default;

template <class Handler>
void TForm1::RunHandler(Handler&& handler) {
    ++runningHandlers_;
    CatchAtHandlerBoundary(std::forward<Handler>(handler),
                           [this](std::string_view message) { ShowErrorBox(message); });
    --runningHandlers_;
    if (runningHandlers_ == 0 && closeRequested_ && !closed_) {
        close();
    }
}

void TForm1::FormCreate() {
    RunHandler([this] { upgrader_.FormCreate(); });
}

void TForm1::Timer1Timer() {
    if (closed_) {
        return;
    }
    RunHandler([this] { upgrader_.Timer1Timer(); });
}

void TForm1::RxMemoKeyPress(const QString& typed) {
    for (const char32_t key : typed.toStdU32String()) {
        if (closed_) {
            return;
        }
        RunHandler([this, key] { upgrader_.RxMemoKeyPress(key); });
    }
}

void TForm1::ShowErrorBox(std::string_view message) {
    const std::string text = ErrorBoxText(message);
    Transcribe(ErrorBoxPrefix, text);
    if (Ending()) {
        return;
    }
    CentredMessageBox box(QMessageBox::Critical, title_, FromProductText(text));
    box.exec();
}

void TForm1::Transcribe(std::string_view prefix, std::string_view text) {
    TranscribeLine(transcript_, prefix, text);
}

void TForm1::AddLogLine(const std::string& text) {
    Transcribe({}, text);
    log_->appendPlainText(FromProductText(text));
    log_->moveCursor(QTextCursor::End);
    log_->ensureCursorVisible();
}

void TForm1::SetSizeLabel(const std::string& text) {
    sizeLabel_->setText(FromProductText(text));
    FitToText(sizeLabel_, &sizeLabelFit_);
}

void TForm1::SetDownloadProgress(int percent) {
    ShowBarValue(downloadBar_, percent);
}

void TForm1::SetFlashProgress(int percent) {
    ShowBarValue(flashBar_, percent);
}

void TForm1::SetAnimation(bool on) {
    activity_->SetActive(on);
}

void TForm1::ShowNotice(const std::string& text) {
    Transcribe(NoticePrefix, text);
    if (Ending()) {
        return;
    }
    CentredMessageBox box(QMessageBox::NoIcon, title_, FromProductText(text));
    box.exec();
}

void TForm1::CloseWindow() {
    close();
}

void TForm1::PumpEvents() {
    QCoreApplication::processEvents();
}

void TForm1::SetInterval(int milliseconds) {
    if (milliseconds <= 0) {
        greetingTimer_->stop();
    } else {
        greetingTimer_->start(milliseconds);
    }
}

int TForm1::Interval() const {
    return greetingTimer_->isActive() ? greetingTimer_->interval() : 0;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (runningHandlers_ > 0) {
        closeRequested_ = true;
        event->ignore();
        return;
    }
    closed_ = true;
    greetingTimer_->stop();
    activity_->SetActive(false);
    event->accept();
}

void TForm1::keyPressEvent(QKeyEvent* event) {
    if (event->text().isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    RxMemoKeyPress(event->text());
    event->accept();
}
