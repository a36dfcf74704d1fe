// The main window against a scripted box: its controls, what the upgrade's display operations do
// to them on the screen, and the transcript's escaping of what they show.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ScriptedRun.h"
#include "tests/window/WindowChecks.h"
#include "window/CopyFilesAnimation.h"
#include "window/MainWindow.h"
#include "window/MainWindowLayout.h"

using namespace scripted;
using namespace windowtest;

TEST(MainWindow, CaptionFrameAndPlace) {
    OpenWindow opened;
    MainWindow& window = opened.window;

    EXPECT_EQ(window.windowTitle(), "::::: NuvarLex STB  Serial DownLoader v" STB_VERSION " :::::");
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_NE(window.minimumSize(), window.maximumSize()) << "the border sizes the window";

    // Every control lies inside the client area, with a margin on the right and at the bottom.
    for (const QWidget* control : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(window.rect().contains(control->geometry()))
            << control->objectName().toStdString();
    }
    EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));

    // Centred on the screen as a window of the outer size, within a few pixels.
    const QPoint centre = window.screen()->availableGeometry().center();
    const QPoint outerCentre = window.pos() + QPoint(WindowOuterWidth / 2, WindowOuterHeight / 2);
    EXPECT_LE((outerCentre - centre).manhattanLength(), 4);

    EXPECT_EQ(QApplication::focusWidget(), Find(window, "RxMemo")) << "the log has the focus";
}

TEST(MainWindow, ControlsKeepTheirPlaces) {
    struct Row {
        const char* name;
        const char* kind;
        const char* parent;
        QRect geometry;
        QString text;
        bool sizesToCaption;  // grows to the right when a stand-in font is wider
    };
    const std::vector<Row> table = {
        {"Shape1", "RoundRectShape", "Form1", {8, 8, 537, 113}, "", false},
        {"Image1", "QLabel", "Form1", {24, 16, 505, 97}, "", false},
        {"StaticText1", "QLabel", "Form1", {376, 88, 44, 19}, "Nuvar", false},
        {"StaticText2", "QLabel", "Form1", {416, 88, 28, 19}, "Lex", false},
        {"Panel1", "QFrame", "Form1", {8, 132, 537, 129}, "", false},
        {"Label1", "QLabel", "Panel1", {16, 20, 55, 13}, "Down Load", true},
        {"Label2", "QLabel", "Panel1", {16, 44, 53, 13}, "Flash Write", true},
        {"Label4", "QLabel", "Panel1", {428, 20, 32, 13}, "Label4", true},
        {"ProgressBar1", "QProgressBar", "Panel1", {84, 20, 337, 16}, "", false},
        {"ProgressBar2", "QProgressBar", "Panel1", {84, 44, 337, 16}, "", false},
        {"Animate1", "CopyFilesAnimation", "Panel1", {76, 60, 385, 61}, "", false},
        {"RxMemo", "QPlainTextEdit", "Form1", {8, 272, 537, 129}, "", false},
    };

    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, {}, U"", transcript));
    window.show();
    // As laid out, larger, and smaller than the layout: the controls keep left and top.
    for (const QSize size : {window.size(), QSize(800, 600), QSize(300, 200)}) {
        window.resize(size);
        QCoreApplication::processEvents();
        for (const Row& row : table) {
            SCOPED_TRACE(testing::Message()
                         << row.name << " at " << size.width() << "x" << size.height());
            const QWidget* control = Find(window, row.name);
            ASSERT_NE(control, nullptr);
            EXPECT_TRUE(control->inherits(row.kind));
            EXPECT_EQ(control->parentWidget()->objectName(), row.parent);
            EXPECT_EQ(control->pos(), row.geometry.topLeft());
            EXPECT_EQ(control->height(), row.geometry.height());
            if (row.sizesToCaption) {
                EXPECT_GE(control->width(), row.geometry.width());
                EXPECT_LE(control->sizeHint().width(), control->width()) << "caption cut";
            } else {
                EXPECT_EQ(control->width(), row.geometry.width());
            }
            EXPECT_EQ(Text(control), row.text);
        }
    }
    for (const char* name : {"ProgressBar1", "ProgressBar2"}) {
        const auto* bar = Find<QProgressBar>(window, name);
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 0);
    }
    EXPECT_EQ(Find<QLabel>(window, "StaticText2")->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignHCenter);
    EXPECT_EQ(Find<QLabel>(window, "StaticText2")->palette().color(QPalette::WindowText),
              QColor(209, 116, 31));
    const auto* memo = Find<QPlainTextEdit>(window, "RxMemo");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(MainWindow, BannerAtItsOwnSizeOnTheWhiteShape) {
    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, {}, U"", transcript));
    window.show();
    const QImage shot = window.grab().toImage();

    const QColor purple(128, 0, 128);
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue()) <
               60;
    };
    EXPECT_TRUE(near(shot.pixelColor(8, 64), purple)) << "left edge of the shape";
    EXPECT_TRUE(near(shot.pixelColor(544, 64), purple)) << "right edge of the shape";
    EXPECT_TRUE(near(shot.pixelColor(16, 64), Qt::white)) << "inside the shape";
    // The banner covers 24..248 x 16..100; the rest of the picture shows the shape's white.
    EXPECT_FALSE(near(shot.pixelColor(34, 30), Qt::white)) << "the banner is drawn";
    EXPECT_TRUE(near(shot.pixelColor(300, 60), Qt::white))
        << "banner neither stretched nor centred";
    EXPECT_TRUE(near(shot.pixelColor(24 + 225 + 2, 40), Qt::white));
    EXPECT_TRUE(near(shot.pixelColor(30, 16 + 85 + 3), Qt::white));
}

TEST(MainWindow, DisplayOperationsShowOnTheControls) {
    OpenWindow opened;
    MainWindow& window = opened.window;
    auto* memo = Find<QPlainTextEdit>(window, "RxMemo");

    // The log only grows, and the view follows its last line.
    QStringList lines;
    for (int i = 1; i <= 40; ++i) {
        lines << QString("line %1").arg(i);
        window.Session().AddLogLine(lines.back().toStdString());
    }
    // Even when the technician has moved back to the top of the log.
    QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_EQ(memo->cursorForPosition({4, 4}).block().text(), "line 1");
    lines << "line 41";
    window.Session().AddLogLine("line 41");
    QCoreApplication::processEvents();
    EXPECT_EQ(memo->toPlainText(), lines.join('\n'));
    const QTextBlock bottom = memo->cursorForPosition({4, memo->viewport()->height() - 6}).block();
    EXPECT_EQ(bottom.text(), "line 41");
    EXPECT_EQ(Lines(opened.transcript).back(), "line 41");

    window.Session().SetSizeLabel("( 1024 / 241664 )");
    const auto* sizeLabel = Find<QLabel>(window, "Label4");
    EXPECT_EQ(sizeLabel->text(), "( 1024 / 241664 )");
    EXPECT_LE(sizeLabel->sizeHint().width(), sizeLabel->width()) << "size label cut";
    EXPECT_EQ(sizeLabel->pos(), QPoint(428, 20));

    window.Session().SetDownloadProgress(37);
    window.Session().SetFlashProgress(64);
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar1")->value(), 37);
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar2")->value(), 64);

    // The animation stands still on its first frame until it is started, plays in a loop,
    // and goes back to its first frame when it is stopped.
    auto* animation = Find<CopyFilesAnimation>(window, "Animate1");
    const QImage still = animation->grab().toImage();
    QTest::qWait(3 * CopyFilesAnimation::FramePeriodMs);
    EXPECT_EQ(animation->Frame(), 0);
    window.Session().SetAnimation(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() > 2; }, 2000));
    EXPECT_NE(animation->grab().toImage(), still);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() < 2; }, 5000)) << "it loops";
    window.Session().SetAnimation(false);
    EXPECT_EQ(animation->grab().toImage(), still);
    QTest::qWait(3 * CopyFilesAnimation::FramePeriodMs);
    EXPECT_EQ(animation->Frame(), 0);
}

// The size label grows to its widest text and never shrinks, exactly as far as its text needs,
// whichever way the fit is measured; and when it reaches over the panel's frame, the frame still
// shows through it.
TEST(MainWindow, SizeLabelFitsItsWidestTextAndLeavesThePanelFrameShowing) {
    OpenWindow opened;
    MainWindow& window = opened.window;
    auto* sizeLabel = Find<QLabel>(window, "Label4");
    const QStringList texts = {
        "( 0 / 1024 )",          "( 1024 / 1024 )",         "( 0 / 196608 )",
        "( 9216 / 196608 )",     "( 10240 / 196608 )",      "( 99328 / 196608 )",
        "( 111104 / 196608 )",   "( 1024 / 196608 )",       "( 196608 / 196608 )",
        "( 4128768 / 4128768 )", "( 67107840 / 67107840 )", "( 0 / 1024 )",
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const int before = sizeLabel->width();
        window.Session().SetSizeLabel(text.toStdString());
        EXPECT_EQ(sizeLabel->text(), text);
        EXPECT_EQ(sizeLabel->width(), std::max(before, sizeLabel->sizeHint().width()));
        EXPECT_EQ(sizeLabel->pos(), QPoint(428, 20));
    }

    // A text whose blank middle lies over the panel's right edge, its end far beyond the panel:
    // the edge looks the same beside the label as below it.
    window.Session().SetSizeLabel("( 0 / 1024 )" + std::string(80, ' ') + "|");
    const auto* panel = Find<QFrame>(window, "Panel1");
    ASSERT_GT(sizeLabel->geometry().right(), panel->contentsRect().right());
    const QImage shot = window.grab().toImage();
    const int edge = panel->geometry().right();
    const QColor frameColour = shot.pixelColor(edge, panel->y() + sizeLabel->y() + 24);
    for (int y = sizeLabel->y(); y <= sizeLabel->geometry().bottom(); ++y) {
        EXPECT_EQ(shot.pixelColor(edge, panel->y() + y), frameColour) << "row " << y;
    }
}

// The size label draws its numbers without the font's shaping rules, which is cheaper, and
// looks exactly as it would with them.
TEST(MainWindow, SizeLabelLooksAsWithTheFontsShapingRules) {
    OpenWindow opened;
    MainWindow& window = opened.window;
    auto* sizeLabel = Find<QLabel>(window, "Label4");
    ASSERT_TRUE(sizeLabel->font().styleStrategy() & QFont::PreferNoShaping);
    QFont shaped = sizeLabel->font();
    shaped.setStyleStrategy(QFont::PreferDefault);
    QLabel reference;
    reference.setFont(shaped);
    reference.setTextFormat(Qt::PlainText);
    reference.setAlignment(sizeLabel->alignment());
    reference.setAutoFillBackground(true);
    reference.setPalette(sizeLabel->palette());
    for (const char* text : {"( 0 / 1024 )", "( 1024 / 196608 )", "( 123904 / 1048576 )",
                             "( 4127744 / 4128768 )", "( 67107840 / 67107840 )"}) {
        SCOPED_TRACE(text);
        window.Session().SetSizeLabel(text);
        reference.setText(QString::fromLatin1(text));
        reference.resize(sizeLabel->size());
        EXPECT_EQ(QFontMetricsF(shaped).horizontalAdvance(reference.text()),
                  QFontMetricsF(sizeLabel->font()).horizontalAdvance(sizeLabel->text()));
        EXPECT_EQ(sizeLabel->grab().toImage().convertToFormat(QImage::Format_RGB32),
                  reference.grab().toImage().convertToFormat(QImage::Format_RGB32));
    }
}

// The animation repaints only where the sheet moves: what the screen shows after each frame is
// what a paint of the whole control gives, around a whole loop. A new palette gives new frames.
TEST(MainWindow, AnimationOnTheScreenIsEachFrameWhole) {
    OpenWindow opened;
    MainWindow& window = opened.window;
    auto* animation = Find<CopyFilesAnimation>(window, "Animate1");
    const auto onScreen = [&] { return OnScreen(window, *animation); };
    const auto whole = [&] {
        return animation->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    ASSERT_EQ(onScreen(), whole());

    window.Session().SetAnimation(true);
    for (int step = 0; step <= CopyFilesAnimation::FrameCount; ++step) {
        const int from = animation->Frame();
        ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() != from; }, 2000));
        SCOPED_TRACE(testing::Message() << "frame " << animation->Frame());
        EXPECT_EQ(onScreen(), whole());
    }
    // Stopped with the sheet high in its arc, it goes back to its first frame.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return animation->Frame() == CopyFilesAnimation::FrameCount / 2; }, 5000));
    window.Session().SetAnimation(false);
    EXPECT_EQ(onScreen(), whole());
    EXPECT_EQ(animation->Frame(), 0);

    QPalette face = window.palette();
    face.setColor(QPalette::Window, QColor(10, 120, 30));
    window.setPalette(face);
    const QPoint clipCorner((animation->width() - CopyFilesAnimation::ClipWidth) / 2 + 1,
                            (animation->height() - CopyFilesAnimation::ClipHeight) / 2 + 1);
    EXPECT_EQ(whole().pixelColor(clipCorner), QColor(10, 120, 30));
    EXPECT_EQ(onScreen(), whole());
}

// A bar repaints only the part that its new value changes: what the screen shows after each
// value, up, down and by leaps, is what a repaint of the whole bar then shows.
TEST(MainWindow, BarsOnTheScreenAreWholeAtEveryValue) {
    OpenWindow opened;
    MainWindow& window = opened.window;

    struct PaintedRects : QObject {
        std::vector<QRect> rects;
        bool count = true;
        bool eventFilter(QObject*, QEvent* event) override {
            if (count && event->type() == QEvent::Paint) {
                rects.push_back(static_cast<QPaintEvent*>(event)->rect());
            }
            return false;
        }
    };
    std::vector<int> values;
    for (int value = 1; value <= 100; ++value) {
        values.push_back(value);
    }
    for (const int value : {0, 37, 38, 100, 99, 50, 20, 21, 0}) {
        values.push_back(value);
    }
    const struct {
        const char* name;
        void (RunSession::*show)(int);
    } bars[] = {{"ProgressBar1", &RunSession::SetDownloadProgress},
                {"ProgressBar2", &RunSession::SetFlashProgress}};
    for (const auto& [name, show] : bars) {
        SCOPED_TRACE(name);
        auto* bar = Find<QProgressBar>(window, name);
        const auto onScreen = [&] { return OnScreen(window, *bar); };
        PaintedRects painted;
        bar->installEventFilter(&painted);
        for (const int value : values) {
            SCOPED_TRACE(testing::Message() << "value " << value);
            (window.Session().*show)(value);
            EXPECT_EQ(bar->value(), value);
            const QImage shown = onScreen();
            painted.count = false;
            bar->repaint();
            painted.count = true;
            EXPECT_EQ(shown, onScreen());
        }
        bar->removeEventFilter(&painted);
        // A step of one repaints a sliver of the bar.
        ASSERT_FALSE(painted.rects.empty());
        EXPECT_LT(painted.rects.front().width(), bar->width() / 4);
    }
}

// The transcript is read on terminals: a control byte from the package or the box is written
// escaped, so that it can neither drive the terminal nor break the line; every other byte, a
// box's single-byte characters and UTF-8 file names among them, goes out as it is. The window's
// log keeps the text itself.
TEST(MainWindow, TranscriptEscapesControlBytesOnly) {
    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, {}, U"", transcript));
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"  - Model : STB\x1b"
         "c",
         "  - Model : STB\\x1bc"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\tcr\rlf\ndel\x7f", "tab\\x09cr\\x0dlf\\x0adel\\x7f"},
        {"  - Model : \xe9t\xe9\xa0\xff", "  - Model : \xe9t\xe9\xa0\xff"},
        {"Lost /dev/ttyUSB0: Gr\xc3\xb6\xc3\x9f"
         "e ~!\\x",
         "Lost /dev/ttyUSB0: Gr\xc3\xb6\xc3\x9f"
         "e ~!\\x"},
    };
    for (const auto& c : cases) {
        transcript.str("");
        window.Session().AddLogLine(c.text);
        EXPECT_EQ(transcript.str(), c.line + "\n");
    }
    auto* memo = Find<QPlainTextEdit>(window, "RxMemo");
    EXPECT_TRUE(
        memo->toPlainText().startsWith(QString("  - Model : STB\x1b"
                                               "c\n")));
}
