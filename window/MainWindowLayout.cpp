#include "window/MainWindowLayout.h"

#include <QFont>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

#include "window/Banner.h"
#include "window/CopyFilesAnimation.h"
#include "window/LogPane.h"
#include "window/RoundRectShape.h"

namespace {

const char* const Caption =
    "::::: " STB_ORGANISATION " STB  Serial DownLoader v" STB_VERSION " :::::";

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

QProgressBar* MakeBar(const char* name, QWidget* parent, QRect geometry) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setGeometry(geometry);
    // The bar paints the window's face behind itself, so that the panel beneath it need not be
    // painted again each time the bar moves on.
    bar->setAutoFillBackground(true);
    return bar;
}

}  // namespace

namespace {

// Whether the label's text fits its present width. The size label changes with every block, and
// its size hint lays its text out three times over. For a line of plain text without frame,
// margin or indent, that hint is the text's advance rounded up to the pixel, which costs a
// fraction to measure.
bool FitsAsItIs(const QLabel* label) {
    const QString text = label->text();
    if (label->textFormat() != Qt::PlainText || label->wordWrap() || label->frameWidth() != 0 ||
        label->margin() != 0 || label->indent() > 0 || !label->contentsMargins().isNull() ||
        text.contains(QLatin1Char('\n'))) {
        return label->sizeHint().width() <= label->width();
    }
    return std::ceil(QFontMetricsF(label->font()).horizontalAdvance(text)) <= label->width();
}

QString DigitShape(const QString& text) {
    QString shape = text;
    for (QChar& c : shape) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            c = QLatin1Char('0');
        }
    }
    return shape;
}

bool DigitsShareOneAdvance(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) {
            return false;
        }
    }
    return true;
}

}  // namespace

void FitToText(QLabel* label, TextFit* lastFit) {
    const QString shape = lastFit ? DigitShape(label->text()) : QString();
    const bool fitBefore = lastFit && lastFit->width == label->width() && lastFit->shape == shape &&
                           lastFit->font == label->font();
    if (!fitBefore && !FitsAsItIs(label)) {
        label->resize(std::max(label->sizeHint().width(), label->width()), label->height());
    }
    if (lastFit && !fitBefore) {
        *lastFit = DigitsShareOneAdvance(label->font())
                       ? TextFit{shape, label->font(), label->width()}
                       : TextFit{};
    }
    // A label that paints the window's face behind its text leaves its panel's frame showing:
    // once it reaches over the frame, it lets the panel show through again.
    const QWidget* panel = label->parentWidget();
    if (label->autoFillBackground() && panel &&
        !panel->contentsRect().contains(label->geometry())) {
        label->setAutoFillBackground(false);
    }
}

QRect BarChange(const QProgressBar& bar, int from, int to) {
    QStyleOptionProgressBar option;
    option.initFrom(&bar);
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.progress = bar.value();
    option.state |= QStyle::State_Horizontal;
    const bool growsFromTheLeft = bar.orientation() == Qt::Horizontal &&
                                  !bar.invertedAppearance() &&
                                  bar.layoutDirection() == Qt::LeftToRight;
    const qint64 steps = qint64(bar.maximum()) - bar.minimum();
    if (!growsFromTheLeft || steps <= 0 ||
        bar.style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        return bar.rect();
    }
    const QRect contents =
        bar.style()->subElementRect(QStyle::SE_ProgressBarContents, &option, &bar);
    const auto end = [&](int value) {
        const qint64 done = std::clamp<qint64>(qint64(value) - bar.minimum(), 0, steps);
        return contents.left() + static_cast<int>(done * contents.width() / steps);
    };
    // The end's rounded corners, its shadow and its edge lie within a few pixels of it.
    constexpr int EndReach = 4;
    const int left = std::min(end(from), end(to)) - EndReach;
    const int right = std::max(end(from), end(to)) + EndReach;
    return QRect(QPoint(left, 0), QPoint(right, bar.height() - 1)) & bar.rect();
}

CentredMessageBox::CentredMessageBox(Icon icon, const QString& title, const QString& text)
    : QMessageBox(icon, title, text, QMessageBox::Ok) {
    setObjectName(icon == NoIcon ? "Notice" : "ErrorBox");
}

void CentredMessageBox::showEvent(QShowEvent* event) {
    QMessageBox::showEvent(event);
    if (const QScreen* desk = screen()) {
        QRect outer = frameGeometry();
        outer.moveCenter(desk->availableGeometry().center());
        move(outer.topLeft());
    }
}

MainWindowControls LayOutMainWindow(QWidget& window) {
    window.setObjectName("Form1");
    window.setWindowTitle(Caption);
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    window.setFont(WindowFont());
    QPalette face = window.palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    window.setPalette(face);
    window.setAutoFillBackground(true);
    window.resize(WindowClientWidth, WindowClientHeight);

    auto* shape = new RoundRectShape(Purple, Qt::white, &window);
    shape->setObjectName("Shape1");
    shape->setGeometry(8, 8, 537, 113);

    auto* banner = new QLabel(&window);
    banner->setObjectName("Image1");
    banner->setPixmap(PaintBanner());
    banner->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    banner->setGeometry(24, 16, 505, 97);

    MakeStaticText("StaticText1", "Nuvar", &window, {376, 88, 44, 19}, NuvarFontPixels,
                   window.palette().color(QPalette::WindowText), Qt::AlignLeft);
    MakeStaticText("StaticText2", "Lex", &window, {416, 88, 28, 19}, LexFontPixels, LexColour,
                   Qt::AlignHCenter);

    auto* panel = new QFrame(&window);
    panel->setObjectName("Panel1");
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(1);
    panel->setGeometry(8, 132, 537, 129);

    // The labels size themselves to their captions from the left.
    auto* downloadCaption = MakeLabel("Label1", "Down Load", panel, {16, 20, 55, 13});
    auto* flashCaption = MakeLabel("Label2", "Flash Write", panel, {16, 44, 53, 13});
    auto* sizeLabel = MakeLabel("Label4", "Label4", panel, {428, 20, 32, 13});
    // The size label shows numbers only, and shows new ones with every block: as plain text on
    // the window's face painted by itself, it is repainted alone.
    sizeLabel->setTextFormat(Qt::PlainText);
    sizeLabel->setAutoFillBackground(true);
    // Its figures, blanks, brackets and slash need none of the rules a font may apply to join or
    // reshape letters, yet applying them is most of what drawing and measuring its text costs.
    QFont numbersFont = sizeLabel->font();
    numbersFont.setStyleStrategy(QFont::PreferNoShaping);
    sizeLabel->setFont(numbersFont);
    for (QLabel* label : {downloadCaption, flashCaption, sizeLabel}) {
        FitToText(label);
    }
    auto* downloadBar = MakeBar("ProgressBar1", panel, {84, 20, 337, 16});
    auto* flashBar = MakeBar("ProgressBar2", panel, {84, 44, 337, 16});

    auto* activity = new CopyFilesAnimation(panel);
    activity->setObjectName("Animate1");
    activity->setGeometry(76, 60, 385, 61);

    auto* log = new LogPane(&window);
    log->setObjectName("RxMemo");
    log->setGeometry(8, 272, 537, 129);
    // The log is the first control to take the focus when the window opens.
    log->setFocus();

    // Centred on the screen, frame included.
    if (const QScreen* desk = window.screen()) {
        QRect outer(0, 0, WindowOuterWidth, WindowOuterHeight);
        outer.moveCenter(desk->availableGeometry().center());
        window.move(outer.topLeft());
    }

    return {sizeLabel, downloadBar, flashBar, activity, log};
}
