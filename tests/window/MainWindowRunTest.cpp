// The main window's run against a scripted box: the start-up's notice and error box, the text of
// its error boxes, the keys reaching the access sequence matcher, and how a close ends the
// program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <sstream>
#include <string>
#include <vector>

#include "session/Transcript.h"
#include "tests/support/ScriptedRun.h"
#include "tests/window/WindowChecks.h"
#include "window/CopyFilesAnimation.h"
#include "window/MainWindow.h"

using namespace scripted;
using namespace windowtest;

// The image after the head area is 100 bytes short of three blocks, yet the label reads 3072,
// three full 1024-byte blocks, so a partial last block is counted whole.
TEST(MainWindowStartUp, SetsTheSizeLabelAndStartsTheTick) {
    PackageFolder package(HeadArea + 3 * BlockSize - 100);
    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);

    // Start runs the start-up without the event loop, so every check below sees its effects at
    // once.
    window.Session().Start();
    EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "( 0 / 3072 )");
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar1")->value(), 0);
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar2")->value(), 0);
    EXPECT_EQ(window.Session().Interval(), 1000);
    EXPECT_TRUE(Find<QPlainTextEdit>(window, "RxMemo")->toPlainText().isEmpty());
    EXPECT_EQ(transcript.str(), "");
    EXPECT_TRUE(answerer.seen.empty());

    // Closed by the operator between ticks: the program ends and no tick follows.
    window.show();
    // Only shown and closed here, with no event loop, so a tick that fired afterwards would show
    // up in the interval.
    window.close();
    EXPECT_TRUE(window.Session().Closed());
    EXPECT_EQ(window.Session().Interval(), 0);
}

TEST(MainWindowStartUp, NoticeComesBeforeTheWindowAndStartUpGoesOn) {
    PackageFolder package(HeadArea + BlockSize);
    ScriptedLink link;
    // With the link refusing to open, the start-up reports it in a notice but still sets the size
    // label and starts the tick.
    link.opens = false;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);

    window.Session().Start();

    ASSERT_EQ(answerer.seen.size(), 1u);
    const SeenBox& notice = answerer.seen[0];
    EXPECT_EQ(notice.text, "Error: could not connect.  Check COM port settings");
    EXPECT_EQ(notice.title, Title());
    EXPECT_EQ(notice.icon, QMessageBox::NoIcon);
    EXPECT_EQ(notice.buttons, QMessageBox::Ok);
    // The notice appears before the window is first shown and, with no window to sit over, centres
    // on the screen.
    EXPECT_FALSE(notice.windowVisible);
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    // Four pixels in Manhattan distance allow for rounding in the window manager's placement.
    EXPECT_LE((notice.frame.center() - centre).manhattanLength(), 4) << "centred on the screen";

    EXPECT_EQ(Lines(transcript), std::vector<std::string>{
                                     "notice: Error: could not connect.  Check COM port settings"});
    EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "( 0 / 1024 )");
    EXPECT_EQ(window.Session().Interval(), 1000);
}

TEST(MainWindowStartUp, MissingDescriptorShowsTheErrorBoxAndLeavesTheWindowIdle) {
    // The false second argument leaves the descriptor out of the package folder, so the start-up
    // stops at its first read.
    PackageFolder package(HeadArea + BlockSize, false);
    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);

    window.Session().Start();

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "File not found.");
    EXPECT_EQ(answerer.seen[0].title, Title());
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer.seen[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(Lines(transcript), std::vector<std::string>{"error: File not found."});
    // Label4 keeps its design caption, the tick never starts, and the window stays open, unlike
    // the close in the first test.
    EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "Label4");
    EXPECT_EQ(window.Session().Interval(), 0);
    EXPECT_FALSE(window.Session().Closed());
}

// A package's control bytes reach the error box whole, a zero byte included, and the transcript
// escaped.
TEST(MainWindowStartUp, ControlBytesOfThePackageAreWholeInTheErrorBoxAndEscapedInTheTranscript) {
    PackageFolder package(HeadArea + BlockSize, false);
    package.WriteDescriptor(std::string("001A2B\r\nNLX-1000\r\n\x1b\0.02\r\n01.06\r\n", 31));
    ScriptedLink link;
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);

    window.Session().Start();

    ASSERT_EQ(answerer.seen.size(), 1u);
    // The box text is built from Latin-1 with an explicit length of 34 so that the zero byte stays
    // in the expected string.
    EXPECT_EQ(answerer.seen[0].text,
              QString::fromLatin1(std::string("'\x1b\0' is not a valid integer value.", 34)));
    EXPECT_EQ(Lines(transcript),
              std::vector<std::string>{"error: '\\x1b\\x00' is not a valid integer value."});
}

// A full stop is added only when the last byte sorts strictly above '.' (0x2E): '5' is 0x35 and
// gets one, ')' is 0x29 and does not, a text already ending in '.' is left alone, and an empty
// message stays empty.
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

// The title is the file name after the last slash, cut at its first full stop, with the first
// letter upper case and the rest lower case, so "my.tool.v2" gives "My" and "STB-DOWNLOADER.EXE"
// gives "Stb-downloader".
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
    // The callback at script position 0 deletes the image file as the box's first reply is read,
    // after the start-up has already loaded it.
    link.At(0, [&] { package.RemoveImage(); });
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);
    window.Session().Start();
    Open(window);

    // This waits in real time, running the event loop, for up to ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.Session().Closed(); }, 10000));
    EXPECT_TRUE(window.Session().Upgrade().Upgraded());
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Software Upgrade OK !!!!");
    EXPECT_EQ(Lines(transcript).back(), "notice: Software Upgrade OK !!!!");
    // "ok", the two count bytes, then each frame: 1024 bytes and their sum.
    ASSERT_GE(link.sent.size(), 6u + 3 + blocks * (BlockSize + 1));
    // The frames sit at the end of what was sent, with one byte after them: for two blocks the
    // frames take 2 × 1025 = 2050 bytes, so the first one starts 2051 bytes before the end.
    const std::size_t firstFrame = link.sent.size() - 1 - blocks * (BlockSize + 1);
    const std::vector<std::uint8_t> image = package.Image();
    for (int block = 0; block < blocks; ++block) {
        const auto frame =
            link.sent.begin() + static_cast<long>(firstFrame) + block * (BlockSize + 1);
        // Block k is compared with the image bytes from HeadArea + k × 1024, so the head area
        // itself is never sent in a frame.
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
    // The sequence mixes ASCII, a Latin-1 letter and '€', which lies outside Latin-1, so matching
    // has to work on whole Unicode characters; it reaches the setup as UTF-32.
    const QString sequence = QString::fromUtf8("Zé9#€Q");
    // The last row shows that a wrong character resets the matcher, so typing the sequence again
    // in full still succeeds.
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
        // Each row builds a fresh package, link and window, so no matcher state carries over
        // between rows.
        MainWindow window(RunSetup(link, package.Path(), sequence.toStdU32String(), transcript));
        window.Session().Start();
        Open(window);
        auto* memo = Find<QPlainTextEdit>(window, "RxMemo");
        if (!row.logHasFocus) {
            // Once the log loses focus no widget has it, and the keys must reach the matcher
            // through the window itself.
            memo->clearFocus();
            ASSERT_EQ(QApplication::focusWidget(), nullptr);
        }

        Type(window.windowHandle(), row.typed);
        // Type only posts the key events, and processEvents delivers them before the checks.
        QCoreApplication::processEvents();

        if (row.supervisor) {
            EXPECT_EQ(memo->toPlainText(), "1. Supervisor Mode") << "typed keys never show";
            // Supervisor mode replaces the count of the four blocks after the head area (4096)
            // with a larger total.
            EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "( 0 / 69632 )");
        } else {
            EXPECT_EQ(memo->toPlainText(), "");
            EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "( 0 / 4096 )");
        }
        // Neither the sequence nor any part of the log written during the run puts it into the
        // transcript.
        EXPECT_EQ(transcript.str().find(sequence.toStdString()), std::string::npos);
    }
}

TEST(MainWindowClosing, UpgradeEndsWithItsNoticeAndTheProgramEnds) {
    const int blocks = 12;
    PackageFolder package(HeadArea + blocks * BlockSize);
    ScriptedLink link;
    link.script = AcknowledgeAndIdentify() + AcceptAndReport(blocks);
    std::ostringstream transcript;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);
    window.Session().Start();
    Open(window);

    // RunUntilClosed runs the event loop for up to 20 seconds and returns its exit code, here 0
    // once the window has closed.
    EXPECT_EQ(RunUntilClosed(20000), 0) << "the event loop ends with the window";

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Software Upgrade OK !!!!");
    EXPECT_EQ(answerer.seen[0].icon, QMessageBox::NoIcon);
    // Unlike the start-up notice, this box comes while the window is visible, yet it is still
    // centred on the screen.
    EXPECT_TRUE(answerer.seen[0].windowVisible);
    const QPoint centre = QApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((answerer.seen[0].frame.center() - centre).manhattanLength(), 4);
    EXPECT_TRUE(window.Session().Closed());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar1")->value(), 100);
    EXPECT_EQ(Find<QProgressBar>(window, "ProgressBar2")->value(), 100);
    // Twelve blocks of 1024 bytes give 12288 on both sides of the label.
    EXPECT_EQ(Find<QLabel>(window, "Label4")->text(), "( 12288 / 12288 )");
    EXPECT_FALSE(Find<CopyFilesAnimation>(window, "Animate1")->IsActive());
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
    MainWindow window(RunSetup(link, package.Path(), U"", transcript));
    BoxAnswerer answerer(&window);

    // The operator presses the close button as the first frame's reply comes in; the window
    // sees it when the transfer next lets events through. Later the reports are read.
    bool closeArrived = false;
    // Posting the close with a zero-delay timer delivers it only when the event loop next runs,
    // not inside the link's callback.
    link.At(identity.size(), [&] {
        QTimer::singleShot(0, &window, [&] {
            closeArrived = true;
            window.windowHandle()->close();
        });
    });
    bool openDuringReports = false;
    // With 12 blocks this fires at script position identity + 37, while the reports are being
    // read.
    link.At(identity.size() + 3 * blocks + 1, [&] {
        // This is true only if the close has already been posted while the window is still shown
        // and the session not yet closed, which shows the close was held back.
        openDuringReports = closeArrived && window.isVisible() && !window.Session().Closed();
    });
    window.Session().Start();
    Open(window);

    EXPECT_EQ(RunUntilClosed(20000), 0) << "the event loop ends with the window";

    EXPECT_TRUE(openDuringReports) << "the upgrade went on to its end";
    EXPECT_TRUE(answerer.seen.empty()) << "the final notice closed by itself";
    EXPECT_TRUE(window.Session().Closed());
    EXPECT_FALSE(window.isVisible());
    const std::vector<std::string> lines = Lines(transcript);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Please Turn Off and On  !!!");
    EXPECT_EQ(lines.back(), "notice: Software Upgrade OK !!!!");
}
