#include "app/MainFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "app/Banner.h"
#include "app/CopyFilesAnimation.h"
#include "app/LogMemo.h"
#include "app/RoundRectShape.h"
#include "app/Settings.h"

namespace {

const char* const Caption = "::::: NuvarLex STB  Serial DownLoader v1.10 :::::";

// Pixel heights of the window's own font and of the two halves of the product word.
constexpr int WindowFontPixels = 11;
constexpr int NuvarFontPixels = 16;
constexpr int LexFontPixels = 11;

const QColor Purple(128, 0, 128);
const QColor LexColour(209, 116, 31);

// The window's font, or the closest sans-serif at the same pixel height. The window was laid out
// with a font that sets "Down Load" in 55 pixels; a wider stand-in is narrowed to that measure,
// so that the captions fit where they were placed.
QFont WindowFont() {
    QFont font;
    font.setFamilies(
        {"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans"});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(WindowFontPixels);
    constexpr qreal LaidOutWidth = 55;
    const qreal width = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Down Load"));
    if (width > LaidOutWidth) {
        font.setStretch(static_cast<int>(100 * LaidOutWidth / width));
    }
    return font;
}

// The product word's fixed-pitch system font, or the closest fixed-pitch font at the same pixel
// height. That font draws its characters 8 pixels wide at 16 pixels high and heavy; a wider
// stand-in is narrowed to the same pitch, so that the word fits its frames as it was laid out.
QFont ProductWordFont(int pixels) {
    QFont font;
    font.setFamilies({"Fixedsys", "Fixedsys Excelsior", "DejaVu Sans Mono", "Liberation Mono"});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(pixels);
    font.setBold(true);
    const qreal pitch = QFontMetricsF(font).horizontalAdvance(QLatin1Char('M'));
    const qreal wanted = pixels / 2.0;
    if (pitch > wanted) {
        font.setStretch(static_cast<int>(100 * wanted / pitch));
    }
    return font;
}

// Texts from the upgrade are UTF-8 where they name files; texts made of the box's bytes are
// single-byte characters and are shown one character per byte.
QString FromProductText(std::string_view text) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (!utf8.hasError()) {
        return decoded;
    }
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A label sized to its caption from its left edge, never narrower than it was laid out.
void FitToText(QLabel* label) {
    label->resize(std::max(label->sizeHint().width(), label->width()), label->height());
}

QLabel* MakeLabel(const char* name, const QString& text, QWidget* parent, QRect geometry) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(geometry);
    return label;
}

QLabel* MakeStaticText(const char* name, const QString& text, QWidget* parent, QRect geometry,
                       int fontPixels, QColor colour, Qt::Alignment alignment) {
    QLabel* label = MakeLabel(name, text, parent, geometry);
    label->setFont(ProductWordFont(fontPixels));
    label->setAlignment(alignment | Qt::AlignTop);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Window, palette.color(QPalette::HighlightedText));
    label->setPalette(palette);
    label->setAutoFillBackground(true);
    return label;
}

// A message box with one OK button, centred on the screen. Qt places a box before it has settled
// its final size, so it is placed again as it is shown.
class CentredMessageBox : public QMessageBox {
public:
    CentredMessageBox(Icon icon, const QString& title, const QString& text)
        : QMessageBox(icon, title, text, QMessageBox::Ok) {
        setObjectName(icon == NoIcon ? "Notice" : "ErrorBox");
    }

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (const QScreen* desk = screen()) {
            QRect outer = frameGeometry();
            outer.moveCenter(desk->availableGeometry().center());
            move(outer.topLeft());
        }
    }
};

QProgressBar* MakeBar(const char* name, QWidget* parent, QRect geometry) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setGeometry(geometry);
    return bar;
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

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') {
        text += '.';
    }
    return text;
}

TForm1::TForm1(SerialLink& link, std::filesystem::path packageFolder, std::u32string accessSequence,
               std::ostream& transcript, std::ostream& problems, QWidget* parent)
    : QWidget(parent),
      transcript(transcript),
      title(ApplicationTitle(QCoreApplication::applicationFilePath())),
      link(link, ProgramName, problems),
      upgrader(this->link, *this, *this, std::move(packageFolder), std::move(accessSequence)) {
    setObjectName("Form1");
    setWindowTitle(Caption);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(WindowFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    resize(ClientWidth, ClientHeight);

    Shape1 = new RoundRectShape(Purple, Qt::white, this);
    Shape1->setObjectName("Shape1");
    Shape1->setGeometry(8, 8, 537, 113);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setPixmap(PaintBanner());
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setGeometry(24, 16, 505, 97);

    StaticText1 = MakeStaticText("StaticText1", "Nuvar", this, {376, 88, 44, 19}, NuvarFontPixels,
                                 palette().color(QPalette::WindowText), Qt::AlignLeft);
    StaticText2 = MakeStaticText("StaticText2", "Lex", this, {416, 88, 28, 19}, LexFontPixels,
                                 LexColour, Qt::AlignHCenter);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(8, 132, 537, 129);

    // The labels size themselves to their captions from the left, so that a stand-in font
    // wider than the window's own never cuts them.
    Label1 = MakeLabel("Label1", "Down Load", Panel1, {16, 20, 55, 13});
    Label2 = MakeLabel("Label2", "Flash Write", Panel1, {16, 44, 53, 13});
    Label4 = MakeLabel("Label4", "Label4", Panel1, {428, 20, 32, 13});
    for (QLabel* label : {Label1, Label2, Label4}) {
        FitToText(label);
    }
    ProgressBar1 = MakeBar("ProgressBar1", Panel1, {84, 20, 337, 16});
    ProgressBar2 = MakeBar("ProgressBar2", Panel1, {84, 44, 337, 16});

    Animate1 = new CopyFilesAnimation(Panel1);
    Animate1->setObjectName("Animate1");
    Animate1->setGeometry(76, 60, 385, 61);

    RxMemo = new LogMemo(this);
    RxMemo->setObjectName("RxMemo");
    RxMemo->setGeometry(8, 272, 537, 129);
    connect(RxMemo, &LogMemo::CharactersTyped, this, &TForm1::RxMemoKeyPress);
    // The log is the first control to take the focus when the window opens.
    RxMemo->setFocus();

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    // Centred on the screen, frame included.
    if (const QScreen* desk = screen()) {
        QRect outer(0, 0, OuterWidth, OuterHeight);
        outer.moveCenter(desk->availableGeometry().center());
        move(outer.topLeft());
    }
}

TForm1::~TForm1() = default;

template <class Handler>
void TForm1::RunHandler(Handler&& handler) {
    ++runningHandlers;
    try {
        handler();
    } catch (const std::exception& error) {
        ShowErrorBox(error.what());
    } catch (...) {
        ShowErrorBox("Unexpected error");
    }
    --runningHandlers;
    if (runningHandlers == 0 && closeRequested && !closed) {
        close();
    }
}

void TForm1::FormCreate() {
    RunHandler([this] { upgrader.FormCreate(); });
}

void TForm1::Timer1Timer() {
    if (closed) {
        return;
    }
    RunHandler([this] { upgrader.Timer1Timer(); });
}

void TForm1::RxMemoKeyPress(const QString& typed) {
    for (const char32_t key : typed.toStdU32String()) {
        if (closed) {
            return;
        }
        RunHandler([this, key] { upgrader.RxMemoKeyPress(key); });
    }
}

void TForm1::ShowErrorBox(std::string_view message) {
    const std::string text = ErrorBoxText(message);
    Transcribe("error: ", text);
    if (Ending()) {
        return;
    }
    CentredMessageBox box(QMessageBox::Critical, title, FromProductText(text));
    box.exec();
}

void TForm1::Transcribe(std::string_view prefix, std::string_view text) {
    transcript << prefix << text << '\n' << std::flush;
}

void TForm1::AddLogLine(const std::string& text) {
    Transcribe({}, text);
    RxMemo->appendPlainText(FromProductText(text));
    RxMemo->moveCursor(QTextCursor::End);
    RxMemo->ensureCursorVisible();
}

void TForm1::SetSizeLabel(const std::string& text) {
    Label4->setText(FromProductText(text));
    FitToText(Label4);
}

void TForm1::SetDownloadProgress(int percent) {
    ProgressBar1->setValue(percent);
}

void TForm1::SetFlashProgress(int percent) {
    ProgressBar2->setValue(percent);
}

void TForm1::SetAnimation(bool on) {
    Animate1->SetActive(on);
}

void TForm1::ShowNotice(const std::string& text) {
    Transcribe("notice: ", text);
    if (Ending()) {
        return;
    }
    CentredMessageBox box(QMessageBox::NoIcon, title, FromProductText(text));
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
        Timer1->stop();
    } else {
        Timer1->start(milliseconds);
    }
}

int TForm1::Interval() const {
    return Timer1->isActive() ? Timer1->interval() : 0;
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (runningHandlers > 0) {
        closeRequested = true;
        event->ignore();
        return;
    }
    closed = true;
    Timer1->stop();
    Animate1->SetActive(false);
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
