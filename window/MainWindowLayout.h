#pragma once

#include <QFont>
#include <QMessageBox>
#include <QRect>
#include <QString>

class QLabel;
class QProgressBar;
class QWidget;
class CopyFilesAnimation;
class LogPane;

// The main window's look: its controls, where they sit, their fonts and colours. Nothing here
// reacts to anything; the window's behaviour is in MainWindow.
//
// Every control keeps the name it was laid out with as its object name, which is what tests and
// inspectors find; the window holds the ones it drives under names that say what they are for.
struct MainWindowControls {
    QLabel* sizeLabel;             // "Label4": bytes sent of the image's size
    QProgressBar* downloadBar;     // "ProgressBar1"
    QProgressBar* flashBar;        // "ProgressBar2"
    CopyFilesAnimation* activity;  // "Animate1"
    LogPane* log;                  // "RxMemo"
};

// The window is laid out for a client area of this size: the outer size of 559 x 435 less a
// nominal frame of 4 pixels on each side and a caption of 19 pixels.
inline constexpr int WindowOuterWidth = 559;
inline constexpr int WindowOuterHeight = 435;
inline constexpr int WindowClientWidth = 551;
inline constexpr int WindowClientHeight = 408;

// Gives the window its caption, frame, font, colours and size, builds every control on it, and
// centres it on the screen.
MainWindowControls LayOutMainWindow(QWidget& window);

// A label sized to its caption from its left edge, never narrower than it was laid out, so that a
// stand-in font wider than the window's own never cuts it.
// A label that paints the window's face behind its text stops doing so once it reaches over its
// panel's frame, which then shows through as it always did.
//
// A label whose text changes often may keep what the last fit found: a label of that width, in
// that font, fits every text of that shape (the text with each digit as '0'). In a font whose ten
// digits have one advance, as an interface font's figures do so that numbers line up, texts of one
// shape have one advance, and the label is measured again only when its shape changes; in any
// other font, every text is measured.
struct TextFit {
    QString shape;
    QFont font;
    int width = -1;
};
void FitToText(QLabel* label, TextFit* lastFit = nullptr);

// The part of a bar that looks different at value `to` than at value `from`. A bar of the
// window's style grows from the left with a fill shaded from top to bottom, so all it changes is
// the stretch between its two ends, with the end's rounded corners and shadow; in a style whose
// bar this does not know, the whole bar.
QRect BarChange(const QProgressBar& bar, int from, int to);

// A message box with one OK button, centred on the screen. Qt places a box before it has settled
// its final size, so it is placed again as it is shown.
class CentredMessageBox : public QMessageBox {
public:
    CentredMessageBox(Icon icon, const QString& title, const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
};
