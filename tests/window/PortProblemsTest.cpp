// The real window on the real serial link, in real time, when the port fails: a port that does
// not open at start-up, and a port lost in the middle of a transfer.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleDisplay.h"
#include "link/PosixSerialLink.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/ScriptedRun.h"
#include "window/MainWindow.h"

using namespace scripted;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string CouldNotConnect = "notice: Error: could not connect.  Check COM port settings";

// A port that does not open: which one, and what the program says about it on standard error.
struct OpenFailure {
    const char* name;
    std::string reason;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class PortDoesNotOpen : public testing::TestWithParam<OpenFailure> {};

TEST_P(PortDoesNotOpen, NoticeAndReasonThenTheWindowStaysUsableAndClosesCleanly) {
    PackageFolder package(HeadArea + 4 * BlockSize);
    PseudoTerminal box;
    // "in use": another program, here a link of its own, has the device open already.
    std::optional<PosixSerialLink> holder;
    std::string port = box.SlavePath();
    if (std::string(GetParam().name) == "InUse") {
        holder.emplace(QString::fromStdString(port));
        ASSERT_TRUE(holder->OpenLink());
    } else {
        port += "-gone";
    }
    PosixSerialLink link{QString::fromStdString(port)};
    std::ostringstream transcript;
    std::ostringstream problems;
    MainWindow window(RunSetup(link, package.Path(), U"Sv-1x!", transcript, problems));
    BoxAnswerer answerer(&window);

    window.Session().Start();

    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(Lines(transcript), std::vector<std::string>{CouldNotConnect});
    EXPECT_EQ(problems.str(),
              "stb-downloader: cannot open " + port + ": " + GetParam().reason + "\n");

    // The window opens and its greeting goes on, quietly, without reaching the device.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::qWait(1300);
    EXPECT_EQ(window.Session().Interval(), 1000);
    EXPECT_EQ(Lines(transcript).size(), 1u) << "nothing logged";
    EXPECT_EQ(box.Read(1, 100ms), "") << "nothing reached the device";

    // It still takes the technician's keys...
    for (const char key : std::string("Sv-1x!")) {
        QTest::keyClick(&window, key);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(Lines(transcript).back(), "1. Supervisor Mode");
    // ...and closes when asked.
    window.close();
    EXPECT_TRUE(window.Session().Closed());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.Session().Interval(), 0);
    EXPECT_EQ(answerer.seen.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, PortDoesNotOpen,
    testing::Values(
        OpenFailure{"DoesNotExist",
                    "no such device (check the port name, and that the adapter is plugged in)"},
        OpenFailure{"InUse", "in use by another program (close it, or choose another port)"}),
    [](const auto& info) { return info.param.name; });

// The problem line stays one line, whatever the name holds.
TEST(PortProblemLine, NameWithALineEndIsShownEscapedOnOneLine) {
    PackageFolder package(HeadArea + 4 * BlockSize);
    PosixSerialLink link{"/dev/ttyUSB0\n"};
    std::ostringstream transcript;
    std::ostringstream problems;
    ConsoleDisplay console({link, package.Path(), U"", transcript, problems});
    EXPECT_EQ(console.Run(), 1);
    EXPECT_EQ(problems.str(),
              "stb-downloader: cannot open /dev/ttyUSB0\\x0a: the port name holds a line break or "
              "another control character\n");
}

// The box's side of an upgrade, played on the pseudo-terminal's master end by a thread: it
// acknowledges, identifies itself, accepts `accepted` frames, and hangs up halfway through the
// next one, as a cable pulled out of its adapter does.
class BoxThatHangsUp {
public:
    BoxThatHangsUp(PseudoTerminal& box, int accepted) : box(box) {
        thread = std::thread([this, accepted] { Play(accepted); });
    }
    ~BoxThatHangsUp() { thread.join(); }

    std::atomic<bool> hungUp{false};
    Clock::time_point hungUpAt;

private:
    void Play(int accepted) {
        if (box.Read(6, 5s) != "\x1FPC___") {
            return;
        }
        box.Write(AcknowledgeAndIdentify());
        if (box.Read(4, 5s).size() != 4) {  // "ok" and the count bytes
            return;
        }
        for (int frame = 0; frame < accepted; ++frame) {
            if (box.Read(BlockSize + 1, 5s).size() != BlockSize + 1) {
                return;
            }
            box.Write("OK.");
        }
        box.Read(BlockSize / 2, 5s);
        hungUpAt = Clock::now();
        box.CloseMaster();
        hungUp = true;
    }

    PseudoTerminal& box;
    std::thread thread;
};

TEST(PortLost, MidTransferTheUpgradeEndsAsFailedWithinTwoSecondsNamingThePort) {
    const int blocks = 8;
    PackageFolder package(HeadArea + blocks * BlockSize);
    PseudoTerminal box;
    PosixSerialLink link{QString::fromStdString(box.SlavePath())};
    std::ostringstream transcript;
    std::ostringstream problems;
    MainWindow window(RunSetup(link, package.Path(), U"", transcript, problems));
    BoxAnswerer answerer(&window);
    Clock::time_point closedAt;
    {
        BoxThatHangsUp player(box, 3);
        window.Session().Start();
        window.show();
        EXPECT_EQ(RunUntilClosed(20000), 0) << "the event loop ends with the window";
        closedAt = Clock::now();
        ASSERT_TRUE(player.hungUp) << "the box never got as far as hanging up";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(closedAt - player.hungUpAt);
        // The notice is answered within 20 ms of showing; the rest is the tool's own doing.
        EXPECT_LT(took, 2000ms);
        std::printf("hang-up to window closed: %lld ms\n", static_cast<long long>(took.count()));
    }

    const std::vector<std::string> lines = Lines(transcript);
    ASSERT_GE(lines.size(), 3u);
    const std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Lost " + box.SlavePath() + ": the device hung up (adapter unplugged?)",
                        "DownLoad Fail !!", "notice: Software Upgrade Fail !!!"}));
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text, "Software Upgrade Fail !!!");
    EXPECT_TRUE(window.Session().Closed());
    EXPECT_EQ(problems.str(), "") << "a lost port goes to the log, not to standard error";
}

}  // namespace
