// The main window against a scripted box: its controls, what the upgrade's display operations
// do to them, the start-up's notice and error box, the keys reaching the access sequence
// matcher, and how a close ends the program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>
#include <sstream>
#include <string>
#include <vector>

#include "session/Transcript.h"
#include "tests/app/AppRig.h"
#include "window/CopyFilesAnimation.h"
#include "window/FormLook.h"
#include "window/MainFrm.h"

using namespace apprig;

namespace {

template <class Control = QWidget>
Control* Find(const QWidget& form, const char* name) {
    auto* control = form.findChild<Control*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
}

QString Text(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return label->text();
    }
    if (const auto* memo = qobject_cast<const QPlainTextEdit*>(control)) {
        return memo->toPlainText();
    }
    return {};
}

QString Title() {
    return ApplicationTitle(QCoreApplication::applicationFilePath());
}

// Shows the window and brings it to the front, as the program does.
void Open(TForm1& form) {
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

// Types text through the window system, so that it goes wherever the keyboard focus is.
void Type(QWindow* window, const QString& text) {
    for (const QChar c : text) {
        const auto key = c.isLetterOrNumber() && c.unicode() < 128
                             ? static_cast<Qt::Key>(c.toUpper().unicode())
                             : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, window, key, QString(c), Qt::NoModifier);
    }
}

// A window without a package, open on the screen: for what the window shows of itself.
struct OpenWindow {
    ScriptedLink link;
    std::ostringstream transcript;
    TForm1 form{link, {}, U"", transcript};
    OpenWindow() { Open(form); }
};

// What the screen shows of a control once the window has painted what it had to: the window's
// backing store, not a paint of the control made for the asking.
QImage OnScreen(const TForm1& form, const QWidget& control) {
    QCoreApplication::processEvents();
    const QRect onWindow(control.mapTo(&form, QPoint(0, 0)), control.size());
    return form.screen()
        ->grabWindow(form.winId())
        .toImage()
        .copy(onWindow)
        .convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(MainWindow, CaptionFrameAndPlace) {
    OpenWindow opened;
    TForm1& form = opened.form;

    EXPECT_EQ(form.windowTitle(), "::::: NuvarLex STB  Serial DownLoader v" STB_VERSION " :::::");
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_NE(form.minimumSize(), form.maximumSize()) << "the border sizes the window";

    // Every control lies inside the client area, with a margin on the right and at the bottom.
    for (const QWidget* control : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(form.rect().contains(control->geometry()))
            << control->objectName().toStdString();
    }
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    // Centred on the screen as a window of the outer size, within a few pixels.
    const QPoint centre = form.screen()->availableGeometry().center();
    const QPoint outerCentre = form.pos() + QPoint(FormOuterWidth / 2, FormOuterHeight / 2);
    EXPECT_LE((outerCentre - centre).manhattanLength(), 4);

    EXPECT_EQ(QApplication::focusWidget(), Find(form, "RxMemo")) << "the log has the focus";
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
    TForm1 form(link, {}, U"", transcript);
    form.show();
    // As laid out, larger, and smaller than the layout: the controls keep left and top.
    for (const QSize size : {form.size(), QSize(800, 600), QSize(300, 200)}) {
        form.resize(size);
        QCoreApplication::processEvents();
        for (const Row& row : table) {
            SCOPED_TRACE(testing::Message()
                         << row.name << " at " << size.width() << "x" << size.height());
            const QWidget* control = Find(form, row.name);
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
        const auto* bar = Find<QProgressBar>(form, name);
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 0);
    }
    EXPECT_EQ(Find<QLabel>(form, "StaticText2")->alignment() & Qt::AlignHorizontal_Mask,
              Qt::AlignHCenter);
    EXPECT_EQ(Find<QLabel>(form, "StaticText2")->palette().color(QPalette::WindowText),
              QColor(209, 116, 31));
    const auto* memo = Find<QPlainTextEdit>(form, "RxMemo");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(MainWindow, BannerAtItsOwnSizeOnTheWhiteShape) {
    ScriptedLink link;
    std::ostringstream transcript;
    TForm1 form(link, {}, U"", transcript);
    form.show();
    const QImage window = form.grab().toImage();

    const QColor purple(128, 0, 128);
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue()) <
               60;
    };
    EXPECT_TRUE(near(window.pixelColor(8, 64), purple)) << "left edge of the shape";
    EXPECT_TRUE(near(window.pixelColor(544, 64), purple)) << "right edge of the shape";
    EXPECT_TRUE(near(window.pixelColor(16, 64), Qt::white)) << "inside the shape";
    // The banner covers 24..248 x 16..100; the rest of the picture shows the shape's white.
    EXPECT_FALSE(near(window.pixelColor(34, 30), Qt::white)) << "the banner is drawn";
    EXPECT_TRUE(near(window.pixelColor(300, 60), Qt::white))
        << "banner neither stretched nor centred";
    EXPECT_TRUE(near(window.pixelColor(24 + 225 + 2, 40), Qt::white));
    EXPECT_TRUE(near(window.pixelColor(30, 16 + 85 + 3), Qt::white));
}

TEST(MainWindow, DisplayOperationsShowOnTheControls) {
    OpenWindow opened;
    TForm1& form = opened.form;
    auto* memo = Find<QPlainTextEdit>(form, "RxMemo");

    // The log only grows, and the view follows its last line.
    QStringList lines;
    for (int i = 1; i <= 40; ++i) {
        lines << QString("line %1").arg(i);
        form.AddLogLine(lines.back().toStdString());
    }
    // Even when the technician has moved back to the top of the log.
    QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_EQ(memo->cursorForPosition({4, 4}).block().text(), "line 1");
    lines << "line 41";
    form.AddLogLine("line 41");
    QCoreApplication::processEvents();
    EXPECT_EQ(memo->toPlainText(), lines.join('\n'));
    const QTextBlock bottom = memo->cursorForPosition({4, memo->viewport()->height() - 6}).block();
    EXPECT_EQ(bottom.text(), "line 41");
    EXPECT_EQ(Lines(opened.transcript).back(), "line 41");

    form.SetSizeLabel("( 1024 / 241664 )");
    const auto* sizeLabel = Find<QLabel>(form, "Label4");
    EXPECT_EQ(sizeLabel->text(), "( 1024 / 241664 )");
    EXPECT_LE(sizeLabel->sizeHint().width(), sizeLabel->width()) << "size label cut";
    EXPECT_EQ(sizeLabel->pos(), QPoint(428, 20));

    form.SetDownloadProgress(37);
    form.SetFlashProgress(64);
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar1")->value(), 37);
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar2")->value(), 64);

    // The animation stands still on its first frame until it is started, plays in a loop,
    // and goes back to its first frame when it is stopped.
    auto* animation = Find<CopyFilesAnimation>(form, "Animate1");
    const QImage still = animation->grab().toImage();
    QTest::qWait(3 * CopyFilesAnimation::FramePeriodMs);
    EXPECT_EQ(animation->Frame(), 0);
    form.SetAnimation(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() > 2; }, 2000));
    EXPECT_NE(animation->grab().toImage(), still);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() < 2; }, 5000)) << "it loops";
    form.SetAnimation(false);
    EXPECT_EQ(animation->grab().toImage(), still);
    QTest::qWait(3 * CopyFilesAnimation::FramePeriodMs);
    EXPECT_EQ(animation->Frame(), 0);
}

// The size label grows to its widest text and never shrinks, exactly as far as its text needs,
// whichever way the fit is measured; and when it reaches over the panel's frame, the frame still
// shows through it.
TEST(MainWindow, SizeLabelFitsItsWidestTextAndLeavesThePanelFrameShowing) {
    OpenWindow opened;
    TForm1& form = opened.form;
    auto* sizeLabel = Find<QLabel>(form, "Label4");
    const QStringList texts = {
        "( 0 / 1024 )",          "( 1024 / 1024 )",         "( 0 / 196608 )",
        "( 9216 / 196608 )",     "( 10240 / 196608 )",      "( 99328 / 196608 )",
        "( 111104 / 196608 )",   "( 1024 / 196608 )",       "( 196608 / 196608 )",
        "( 4128768 / 4128768 )", "( 67107840 / 67107840 )", "( 0 / 1024 )",
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const int before = sizeLabel->width();
        form.SetSizeLabel(text.toStdString());
        EXPECT_EQ(sizeLabel->text(), text);
        EXPECT_EQ(sizeLabel->width(), std::max(before, sizeLabel->sizeHint().width()));
        EXPECT_EQ(sizeLabel->pos(), QPoint(428, 20));
    }

    // A text whose blank middle lies over the panel's right edge, its end far beyond the panel:
    // the edge looks the same beside the label as below it.
    form.SetSizeLabel("( 0 / 1024 )" + std::string(80, ' ') + "|");
    const auto* panel = Find<QFrame>(form, "Panel1");
    ASSERT_GT(sizeLabel->geometry().right(), panel->contentsRect().right());
    const QImage window = form.grab().toImage();
    const int edge = panel->geometry().right();
    const QColor frameColour = window.pixelColor(edge, panel->y() + sizeLabel->y() + 24);
    for (int y = sizeLabel->y(); y <= sizeLabel->geometry().bottom(); ++y) {
        EXPECT_EQ(window.pixelColor(edge, panel->y() + y), frameColour) << "row " << y;
    }
}

// The size label draws its numbers without the font's shaping rules, which is cheaper, and
// looks exactly as it would with them.
TEST(MainWindow, SizeLabelLooksAsWithTheFontsShapingRules) {
    OpenWindow opened;
    TForm1& form = opened.form;
    auto* sizeLabel = Find<QLabel>(form, "Label4");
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
        form.SetSizeLabel(text);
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
    TForm1& form = opened.form;
    auto* animation = Find<CopyFilesAnimation>(form, "Animate1");
    const auto onScreen = [&] { return OnScreen(form, *animation); };
    const auto whole = [&] {
        return animation->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    ASSERT_EQ(onScreen(), whole());

    form.SetAnimation(true);
    for (int step = 0; step <= CopyFilesAnimation::FrameCount; ++step) {
        const int from = animation->Frame();
        ASSERT_TRUE(QTest::qWaitFor([&] { return animation->Frame() != from; }, 2000));
        SCOPED_TRACE(testing::Message() << "frame " << animation->Frame());
        EXPECT_EQ(onScreen(), whole());
    }
    // Stopped with the sheet high in its arc, it goes back to its first frame.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return animation->Frame() == CopyFilesAnimation::FrameCount / 2; }, 5000));
    form.SetAnimation(false);
    EXPECT_EQ(onScreen(), whole());
    EXPECT_EQ(animation->Frame(), 0);

    QPalette face = form.palette();
    face.setColor(QPalette::Window, QColor(10, 120, 30));
    form.setPalette(face);
    const QPoint clipCorner((animation->width() - CopyFilesAnimation::ClipWidth) / 2 + 1,
                            (animation->height() - CopyFilesAnimation::ClipHeight) / 2 + 1);
    EXPECT_EQ(whole().pixelColor(clipCorner), QColor(10, 120, 30));
    EXPECT_EQ(onScreen(), whole());
}

// A bar repaints only the part that its new value changes: what the screen shows after each
// value, up, down and by leaps, is what a repaint of the whole bar then shows.
TEST(MainWindow, BarsOnTheScreenAreWholeAtEveryValue) {
    OpenWindow opened;
    TForm1& form = opened.form;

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
        void (TForm1::*show)(int);
    } bars[] = {{"ProgressBar1", &TForm1::SetDownloadProgress},
                {"ProgressBar2", &TForm1::SetFlashProgress}};
    for (const auto& [name, show] : bars) {
        SCOPED_TRACE(name);
        auto* bar = Find<QProgressBar>(form, name);
        const auto onScreen = [&] { return OnScreen(form, *bar); };
        PaintedRects painted;
        bar->installEventFilter(&painted);
        for (const int value : values) {
            SCOPED_TRACE(testing::Message() << "value " << value);
            (form.*show)(value);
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
    TForm1 form(link, {}, U"", transcript);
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
        form.AddLogLine(c.text);
        EXPECT_EQ(transcript.str(), c.line + "\n");
    }
    auto* memo = Find<QPlainTextEdit>(form, "RxMemo");
    EXPECT_TRUE(
        memo->toPlainText().startsWith(QString("  - Model : STB\x1b"
                                               "c\n")));
}

TEST(MainWindowStartUp, SetsTheSizeLabelAndStartsTheTick) {
    PackageFolder package(HeadArea + 3 * BlockSize - 100);
    ScriptedLink link;
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);

    form.FormCreate();
    EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "( 0 / 3072 )");
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar1")->value(), 0);
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar2")->value(), 0);
    EXPECT_EQ(form.Interval(), 1000);
    EXPECT_TRUE(Find<QPlainTextEdit>(form, "RxMemo")->toPlainText().isEmpty());
    EXPECT_EQ(transcript.str(), "");
    EXPECT_TRUE(answerer.seen.empty());

    // Closed by the operator between ticks: the program ends and no tick follows.
    form.show();
    form.close();
    EXPECT_TRUE(form.Closed());
    EXPECT_EQ(form.Interval(), 0);
}

TEST(MainWindowStartUp, NoticeComesBeforeTheWindowAndStartUpGoesOn) {
    PackageFolder package(HeadArea + BlockSize);
    ScriptedLink link;
    link.opens = false;
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);

    form.FormCreate();

    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox& notice = answerer.seen[0];
    EXPECT_EQ(notice.text, "Error: could not connect.  Check COM port settings");
    EXPECT_EQ(notice.title, Title());
    EXPECT_EQ(notice.icon, QMessageBox::NoIcon);
    EXPECT_EQ(notice.buttons, QMessageBox::Ok);
    EXPECT_FALSE(notice.windowVisible);
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((notice.frame.center() - centre).manhattanLength(), 4) << "centred on the screen";

    EXPECT_EQ(Lines(transcript), std::vector<std::string>{
                                     "notice: Error: could not connect.  Check COM port settings"});
    EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "( 0 / 1024 )");
    EXPECT_EQ(form.Interval(), 1000);
}

TEST(MainWindowStartUp, MissingDescriptorShowsTheErrorBoxAndLeavesTheWindowIdle) {
    PackageFolder package(HeadArea + BlockSize, false);
    ScriptedLink link;
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);

    form.FormCreate();

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "File not found.");
    EXPECT_EQ(answerer.seen[0].title, Title());
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(Lines(transcript), std::vector<std::string>{"error: File not found."});
    EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "Label4");
    EXPECT_EQ(form.Interval(), 0);
    EXPECT_FALSE(form.Closed());
}

// A package's control bytes reach the error box whole, a zero byte included, and the transcript
// escaped.
TEST(MainWindowStartUp, ControlBytesOfThePackageAreWholeInTheErrorBoxAndEscapedInTheTranscript) {
    PackageFolder package(HeadArea + BlockSize, false);
    package.WriteDescriptor(std::string("001A2B\r\nNLX-1000\r\n\x1b\0.02\r\n01.06\r\n", 31));
    ScriptedLink link;
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);

    form.FormCreate();

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text,
              QString::fromLatin1(std::string("'\x1b\0' is not a valid integer value.", 34)));
    EXPECT_EQ(Lines(transcript),
              std::vector<std::string>{"error: '\\x1b\\x00' is not a valid integer value."});
}

TEST(MainWindowErrors, ErrorBoxTextGainsAFullStopAfterCharactersAboveIt) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"File not found", "File not found."},
        {"Cannot open file rom.bin", "Cannot open file rom.bin."},
        {"'1.' is not a valid integer value", "'1.' is not a valid integer value."},
        {"Disk full.", "Disk full."},
        {"I/O error 5", "I/O error 5."},  // '5' sorts above '.'
        {"path/", "path/."},              // so does '/'
        {"Stop!", "Stop!"},               // '!' sorts below
        {"see -", "see -"},               // so does '-'
        {"(none)", "(none)"},
        {"", ""},
    };
    for (const auto& [message, shown] : table) {
        EXPECT_EQ(ErrorBoxText(message), shown) << message;
    }
}

TEST(MainWindowErrors, ApplicationTitleIsTheProgramNameUpToItsFirstFullStop) {
    const std::vector<std::pair<QString, QString>> table = {
        {"/usr/bin/stb-downloader", "Stb-downloader"},
        {"C:/Tools/STB-DOWNLOADER.EXE", "Stb-downloader"},
        {"/opt/x/my.tool.v2", "My"},
        {"d", "D"},
    };
    for (const auto& [file, title] : table) {
        EXPECT_EQ(ApplicationTitle(file), title) << file.toStdString();
    }
}

// Real time from here on: the greeting tick comes a second after start-up.

// The image is read at start-up: one taken away when the box answers still goes to it whole,
// and the run ends with a verdict, never idle.
TEST(MainWindowErrors, ImageRemovedWhenTheBoxAnswersStillReachesItWhole) {
    constexpr int blocks = 2;
    PackageFolder package(HeadArea + blocks * BlockSize);
    ScriptedLink link;
    link.script = AcknowledgeAndIdentify() + AcceptAndReport(blocks);
    link.At(0, [&] { package.RemoveImage(); });
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);
    form.FormCreate();
    Open(form);

    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Closed(); }, 10000));
    EXPECT_TRUE(form.Upgraded());
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Software Upgrade OK !!!!");
    EXPECT_EQ(Lines(transcript).back(), "notice: Software Upgrade OK !!!!");
    // "ok", the two count bytes, then each frame: 1024 bytes and their sum.
    ASSERT_GE(link.sent.size(), 6u + 3 + blocks * (BlockSize + 1));
    const std::size_t firstFrame = link.sent.size() - 1 - blocks * (BlockSize + 1);
    const std::vector<std::uint8_t> image = package.Image();
    for (int block = 0; block < blocks; ++block) {
        const auto frame =
            link.sent.begin() + static_cast<long>(firstFrame) + block * (BlockSize + 1);
        const auto data = image.begin() + HeadArea + block * BlockSize;
        EXPECT_TRUE(std::equal(data, data + BlockSize, frame)) << "block " << block;
    }
}

TEST(MainWindowKeys, TypedCharactersReachTheMatcherFromTheLogAndFromTheWindow) {
    struct Row {
        const char* route;
        bool logHasFocus;
        QString typed;
        bool supervisor;
    };
    const QString sequence = QString::fromUtf8("Zé9#€Q");
    const std::vector<Row> table = {
        {"log", true, sequence, true},
        {"window", false, sequence, true},
        {"log, broken by a wrong character", true, QString::fromUtf8("Zé9X#€Q"), false},
        {"log, after a broken attempt", true, QString::fromUtf8("Zé9XZé9#€Q"), true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.route);
        PackageFolder package(HeadArea + 4 * BlockSize);
        ScriptedLink link;
        std::ostringstream transcript;
        TForm1 form(link, package.Path(), sequence.toStdU32String(), transcript);
        form.FormCreate();
        Open(form);
        auto* memo = Find<QPlainTextEdit>(form, "RxMemo");
        if (!row.logHasFocus) {
            memo->clearFocus();
            ASSERT_EQ(QApplication::focusWidget(), nullptr);
        }

        Type(form.windowHandle(), row.typed);
        QCoreApplication::processEvents();

        if (row.supervisor) {
            EXPECT_EQ(memo->toPlainText(), "1. Supervisor Mode") << "typed keys never show";
            EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "( 0 / 69632 )");
        } else {
            EXPECT_EQ(memo->toPlainText(), "");
            EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "( 0 / 4096 )");
        }
        EXPECT_EQ(transcript.str().find(sequence.toStdString()), std::string::npos);
    }
}

TEST(MainWindowClosing, UpgradeEndsWithItsNoticeAndTheProgramEnds) {
    const int blocks = 12;
    PackageFolder package(HeadArea + blocks * BlockSize);
    ScriptedLink link;
    link.script = AcknowledgeAndIdentify() + AcceptAndReport(blocks);
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);
    form.FormCreate();
    Open(form);

    EXPECT_EQ(RunUntilClosed(20000), 0) << "the event loop ends with the window";

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Software Upgrade OK !!!!");
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::NoIcon);
    EXPECT_TRUE(answerer.seen[0].windowVisible);
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((answerer.seen[0].frame.center() - centre).manhattanLength(), 4);
    EXPECT_TRUE(form.Closed());
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar1")->value(), 100);
    EXPECT_EQ(Find<QProgressBar>(form, "ProgressBar2")->value(), 100);
    EXPECT_EQ(Find<QLabel>(form, "Label4")->text(), "( 12288 / 12288 )");
    EXPECT_FALSE(Find<CopyFilesAnimation>(form, "Animate1")->IsActive());
    const std::vector<std::string> lines = Lines(transcript);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "1. Check Machine");
    EXPECT_EQ(lines[lines.size() - 2], "Please Turn Off and On  !!!");
    EXPECT_EQ(lines.back(), "notice: Software Upgrade OK !!!!");
}

TEST(MainWindowClosing, CloseDuringTheTransferTakesEffectWhenTheUpgradeHasEnded) {
    const int blocks = 12;
    PackageFolder package(HeadArea + blocks * BlockSize);
    ScriptedLink link;
    const std::string identity = AcknowledgeAndIdentify();
    link.script = identity + AcceptAndReport(blocks);
    std::ostringstream transcript;
    TForm1 form(link, package.Path(), U"", transcript);
    BoxAnswerer answerer(&form);

    // The operator presses the close button as the first frame's reply comes in; the window
    // sees it when the transfer next lets events through. Later the reports are read.
    bool closeArrived = false;
    link.At(identity.size(), [&] {
        QTimer::singleShot(0, &form, [&] {
            closeArrived = true;
            form.windowHandle()->close();
        });
    });
    bool openDuringReports = false;
    link.At(identity.size() + 3 * blocks + 1,
            [&] { openDuringReports = closeArrived && form.isVisible() && !form.Closed(); });
    form.FormCreate();
    Open(form);

    EXPECT_EQ(RunUntilClosed(20000), 0) << "the event loop ends with the window";

    EXPECT_TRUE(openDuringReports) << "the upgrade went on to its end";
    EXPECT_TRUE(answerer.seen.empty()) << "the final notice closed by itself";
    EXPECT_TRUE(form.Closed());
    EXPECT_FALSE(form.isVisible());
    const std::vector<std::string> lines = Lines(transcript);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Please Turn Off and On  !!!");
    EXPECT_EQ(lines.back(), "notice: Software Upgrade OK !!!!");
}
