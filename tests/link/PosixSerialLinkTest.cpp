// The real link, in real time, against a pseudo-terminal pair whose master end plays the box.

#include "link/PosixSerialLink.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "tests/link/LinkChecks.h"
#include "tests/support/PseudoTerminal.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The helpers and the checks that every form of the link shares.
using namespace linkcheck;

class LinkOnPseudoTerminal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(link.OpenLink()); }

    PseudoTerminal box;
    PosixSerialLink link{QString::fromStdString(box.SlavePath())};
};

TEST_F(LinkOnPseudoTerminal, AllByteValuesPassUnchangedBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    const std::string reversed(all.rbegin(), all.rend());

    std::string boxGot;
    std::thread boxSide([&] {
        boxGot = box.Read(all.size(), 2s);
        box.Write(reversed);
    });
    // Half byte by byte and half as text: the two ways of sending must keep one order.
    for (int i = 0; i < 128; ++i) {
        EXPECT_TRUE(link.PutByte(static_cast<std::uint8_t>(i)));
    }
    EXPECT_TRUE(link.PutText(std::string_view(all).substr(128)));
    std::array<std::uint8_t, 256> reply{};
    const int count = link.GetBytes(reply.data(), static_cast<int>(reply.size()));
    boxSide.join();

    EXPECT_EQ(boxGot, all);
    ASSERT_EQ(count, 256);
    EXPECT_EQ(Text(reply.data(), count), reversed);
}

TEST_F(LinkOnPseudoTerminal, ReceiveFromSilentBoxEndsAfterWindowAndKeepsVariable) {
    ExpectSilentReceiveEndsAfterTheWindow(link, 200ms);
}

TEST_F(LinkOnPseudoTerminal, WindowRestartsWithEachByteAndEndsAtAGap) {
    ExpectWindowRestartsWithEachByteAndEndsAtAGap(
        link, [this](std::string_view bytes) { box.Write(bytes); });
}

TEST_F(LinkOnPseudoTerminal, OneByteReceiveTakesOnlyTheFirstOfSeveralWaiting) {
    ASSERT_TRUE(box.Write("ABC"));
    std::this_thread::sleep_for(20ms);

    std::uint8_t first = 0;
    EXPECT_TRUE(link.GetByte(first));
    EXPECT_EQ(first, 'A');
    std::array<std::uint8_t, 2> rest{};
    ASSERT_EQ(link.GetBytes(rest.data(), 2), 2);
    EXPECT_EQ(Text(rest.data(), 2), "BC");
}

// Giving way after a hand-over ends when the box answers, and leaves its answer to the receive.
TEST_F(LinkOnPseudoTerminal, GivingWayReadsNothing) {
    std::thread boxSide([&] {
        if (box.Read(2, 2s) == "ok") {
            box.Write("ACK");
        }
    });
    ASSERT_TRUE(link.PutText("ok"));
    link.GiveWayToOutput();
    boxSide.join();
    link.GiveWayToOutput();
    std::array<std::uint8_t, 3> reply{};
    ASSERT_EQ(link.GetBytes(reply.data(), 3), 3);
    EXPECT_EQ(Text(reply.data(), 3), "ACK");
}

TEST_F(LinkOnPseudoTerminal, DrainDiscardsWhatArrivesWhileTheEventLoopRuns) {
    ASSERT_TRUE(box.Write("stale"));
    RunEventLoop(200ms);
    std::uint8_t b = 0x11;
    EXPECT_FALSE(link.GetByte(b));
    EXPECT_EQ(b, 0x11);

    // What arrives after the event loop last ran is the start of the next reply.
    RunEventLoop(200ms);
    ASSERT_TRUE(box.Write("fresh"));
    std::this_thread::sleep_for(5ms);
    std::array<std::uint8_t, 5> reply{};
    ASSERT_EQ(link.GetBytes(reply.data(), 5), 5);
    EXPECT_EQ(Text(reply.data(), 5), "fresh");
}

TEST_F(LinkOnPseudoTerminal, HeldDrainKeepsInputUntilReleased) {
    link.HoldDrain(true);
    ASSERT_TRUE(box.Write("keep"));
    RunEventLoop(200ms);
    std::array<std::uint8_t, 4> kept{};
    ASSERT_EQ(link.GetBytes(kept.data(), 4), 4);
    EXPECT_EQ(Text(kept.data(), 4), "keep");

    link.HoldDrain(false);
    ASSERT_TRUE(box.Write("drop"));
    RunEventLoop(200ms);
    std::uint8_t b = 0;
    EXPECT_FALSE(link.GetByte(b));
}

// Thrown away at once, also while the drain is held: what the hold then keeps is only what came
// after, however long the event loop runs meanwhile.
TEST_F(LinkOnPseudoTerminal, DrainNowThrowsAwayWhatCameInBeforeAHold) {
    ASSERT_TRUE(box.Write("stale"));
    std::this_thread::sleep_for(20ms);
    link.HoldDrain(true);
    link.DrainNow();
    ASSERT_TRUE(box.Write("fresh"));
    RunEventLoop(200ms);
    link.HoldDrain(false);
    std::array<std::uint8_t, 6> reply{};
    ASSERT_EQ(link.GetBytes(reply.data(), 6), 5);
    EXPECT_EQ(Text(reply.data(), 5), "fresh");
}

TEST_F(LinkOnPseudoTerminal, BytesPutReachTheBoxOnceTheEventLoopRuns) {
    // Without a receive after them, the event loop is what hands them to the device.
    EXPECT_TRUE(link.PutByte('o'));
    EXPECT_TRUE(link.PutByte('k'));
    RunEventLoop(100ms);
    EXPECT_EQ(box.Read(2, 50ms), "ok");
}

// A box that stops taking bytes makes a send give up once the device has taken none for the send
// limit; one that takes them in bursts with shorter pauses is waited for however long it needs.
struct SendCase {
    const char* name;
    bool boxReads;
    bool accepted;
};

void PrintTo(const SendCase& c, std::ostream* out) {
    *out << c.name;
}

class SendLimit : public LinkOnPseudoTerminal, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendLimit, GivesUpOnlyAfterTheLimitWithoutProgress) {
    // Far more than a pseudo-terminal holds, so the send has to wait for the box.
    std::string frame(64 * 1024, '\0');
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<char>(i * 7);
    }
    std::string boxGot;
    std::thread boxSide([&] {
        if (!GetParam().boxReads) {
            return;
        }
        std::this_thread::sleep_for(300ms);
        boxGot = box.Read(1024, 1s);
        std::this_thread::sleep_for(300ms);
        boxGot += box.Read(frame.size() - boxGot.size(), 3s);
    });
    const Clock::time_point start = Clock::now();
    const bool accepted = link.PutText(frame);
    const milliseconds took = Since(start);
    boxSide.join();

    EXPECT_EQ(accepted, GetParam().accepted);
    if (GetParam().boxReads) {
        // Two pauses of 300 ms: longer than the limit in all, shorter than it each.
        EXPECT_GE(took, 550ms);
        EXPECT_EQ(boxGot, frame);
    } else {
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 1000ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, SendLimit,
                         ::testing::Values(SendCase{"BoxStopsReading", false, false},
                                           SendCase{"BoxReadsInBurstsWithPauses", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// However much of a send the device takes at once, the box gets the bytes in the order they were
// put: bytes put one by one before a text, and a text put while earlier bytes still wait for a
// device that has just made room again.
TEST_F(LinkOnPseudoTerminal, BytesKeepTheirOrderWhereverTheDeviceStops) {
    std::string text(64 * 1024, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>(i * 7 + i / 251);
    }
    EXPECT_TRUE(link.PutByte('<'));
    EXPECT_TRUE(link.PutByte('>'));
    // More than the device holds, and the box is not reading: the send gives up, and the bytes
    // the device has not taken stay queued.
    EXPECT_FALSE(link.PutText(text));
    // The box takes a little: the device has room again while most of the text still waits.
    std::string boxGot = box.Read(8 * 1024, 1s);
    std::this_thread::sleep_for(50ms);  // for the kernel to pass the room on to the device
    link.PutText("tail");

    // The queued bytes go out from the event loop as the box reads on.
    std::atomic<bool> done = false;
    std::thread boxSide([&] {
        boxGot += box.Read(2 + text.size() + 4 - boxGot.size(), 3s);
        done = true;
    });
    while (!done) {
        RunEventLoop(50ms);
    }
    boxSide.join();
    const std::string expected = "<>" + text + "tail";
    ASSERT_EQ(boxGot.size(), expected.size());
    const auto [got, wanted] = std::mismatch(boxGot.begin(), boxGot.end(), expected.begin());
    EXPECT_EQ(got, boxGot.end()) << "first difference at byte " << (got - boxGot.begin());
}

// A link without a device answers every call at once, every time: no send, no receive window.
void ExpectEveryOperationReturnsAtOnce(PosixSerialLink& link) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::array<std::uint8_t, 4> buffer;
        buffer.fill(7);
        std::uint8_t b = 0x42;
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(link.PutByte(0x1F));
        EXPECT_FALSE(link.PutText("PC___"));
        EXPECT_EQ(link.GetBytes(buffer.data(), static_cast<int>(buffer.size())), 0);
        EXPECT_FALSE(link.GetByte(b));
        EXPECT_LT(Since(start), 50ms);
        EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
        EXPECT_EQ(b, 0x42);
        // The drain has nothing to do either, and must not bring anything back to life.
        RunEventLoop(60ms);
    }
}

TEST(LinkWithoutDevice, NeverOpened) {
    PosixSerialLink link{"/dev/this-port-does-not-exist"};
    EXPECT_EQ(link.Problem(), "") << "nothing has gone wrong before the port is opened";
    ExpectEveryOperationReturnsAtOnce(link);
}

// Opens the device in a child process that runs as an ordinary user, as a technician does who
// is not allowed the port; returns the link's account of the failure, or why there is none.
std::string ProblemOpeningAsOrdinaryUser(const std::string& path) {
    constexpr uid_t Nobody = 65534;
    int result[2];
    if (::pipe(result) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        std::string said;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0 ||
             ::setresuid(Nobody, Nobody, Nobody) != 0)) {
            said = "cannot become an ordinary user";
        } else {
            PosixSerialLink link{QString::fromStdString(path)};
            said = link.OpenLink() ? "opened" : link.Problem();
        }
        const ssize_t written = ::write(result[1], said.data(), said.size());
        ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(result[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(result[0], chunk, sizeof chunk)) > 0;) {
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

TEST(LinkWithoutDevice, DeviceDoesNotExist) {
    PosixSerialLink link{"/dev/this-port-does-not-exist"};
    EXPECT_FALSE(link.OpenLink());
    EXPECT_EQ(link.PortName(), "/dev/this-port-does-not-exist");
    EXPECT_EQ(link.Problem(),
              "no such device (check the port name, and that the adapter is plugged in)");
    ExpectEveryOperationReturnsAtOnce(link);
}

// A name that cannot name a device gets its own reason, not the system's answer about some other
// path ("/dev/" is a folder; a name too long for the lock file reads as a port in use).
TEST(LinkWithoutDevice, PortNamesThatCannotNameADeviceSayWhy) {
    // A real device, free, reached by a name with a byte that is not UTF-8.
    PseudoTerminal box;
    const std::string oddName = "/tmp/stb-link-\xff-" + std::to_string(::getpid());
    ASSERT_EQ(::symlink(box.SlavePath().c_str(), oddName.c_str()), 0);
    const struct {
        const char* what;
        QString name;
        std::string reason;
    } cases[] = {
        {"empty", "", "the port name is empty"},
        {"blank", "  ", "the port name is blank"},
        {"a line end after it", QString::fromStdString(box.SlavePath() + "\n"),
         "the port name holds a line break or another control character"},
        {"too long", "/dev/" + QString(300, 'x'), "the port name is longer than the system allows"},
        {"too long a path", "/dev/" + (QString(200, 'x') + "/").repeated(25) + "ttyS0",
         "the port name is longer than the system allows"},
        {"not UTF-8", QString::fromLocal8Bit(oddName.c_str()),
         "the port name holds a byte that is not UTF-8 text, which the serial port cannot open "
         "(give the device a name of UTF-8 text, such as a symbolic link)"},
    };
    for (const auto& c : cases) {
        PosixSerialLink named{c.name};
        EXPECT_FALSE(named.OpenLink()) << c.what;
        EXPECT_EQ(named.Problem(), c.reason) << c.what;
        EXPECT_FALSE(named.HeldElsewhere()) << c.what;
    }
    ::unlink(oddName.c_str());
    // A reason known to whoever read the name stands for the name, even for a real device.
    PosixSerialLink refused{QString::fromStdString(box.SlavePath()), "the setting is a list"};
    EXPECT_FALSE(refused.OpenLink());
    EXPECT_EQ(refused.Problem(), "the setting is a list");
}

TEST_F(LinkOnPseudoTerminal, SecondLinkCannotOpenADeviceInUse) {
    EXPECT_EQ(link.Problem(), "");
    PosixSerialLink second{QString::fromStdString(box.SlavePath())};
    EXPECT_FALSE(second.OpenLink());
    EXPECT_EQ(second.Problem(), "in use by another program (close it, or choose another port)");
    EXPECT_TRUE(second.HeldElsewhere());
    ExpectEveryOperationReturnsAtOnce(second);
    // Nor under another name for the same device, as /dev/serial/by-id/... names a /dev/ttyUSB.
    QTemporaryDir folder;
    const QString alias = folder.filePath("by-id-alias");
    ASSERT_TRUE(QFile::link(QString::fromStdString(box.SlavePath()), alias));
    PosixSerialLink third{alias};
    EXPECT_FALSE(third.OpenLink());
    EXPECT_EQ(third.PortName(), alias.toStdString());
    EXPECT_EQ(third.Problem(), "in use by another program (close it, or choose another port)");
    EXPECT_TRUE(third.HeldElsewhere());
    // The first link goes on as before.
    EXPECT_TRUE(link.PutText("PC___"));
    EXPECT_EQ(box.Read(5, 500ms), "PC___");
}

TEST(LinkWithoutDevice, DeviceWithoutPermission) {
    // Root may open any device, so the port is opened by an ordinary user; a device only its
    // owner may use (the owner being root, or no one at all) is closed to that user.
    PseudoTerminal box;
    ASSERT_EQ(::chmod(box.SlavePath().c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
    EXPECT_EQ(ProblemOpeningAsOrdinaryUser(box.SlavePath()),
              "permission denied (on Linux, join the dialout group)");
    // The same device, made open to all, opens for that user: the device itself is fine.
    ASSERT_EQ(::chmod(box.SlavePath().c_str(), 0666), 0);
    EXPECT_EQ(ProblemOpeningAsOrdinaryUser(box.SlavePath()), "opened");
}

// A hang-up leaves the link closed for good, and the link names the system's reason for it.
void ExpectLostForGood(PosixSerialLink& link) {
    ExpectEveryOperationReturnsAtOnce(link);
    EXPECT_EQ(link.Problem(), "the device hung up (adapter unplugged?)");
    EXPECT_FALSE(link.OpenLink());
}

TEST_F(LinkOnPseudoTerminal, DeviceLostSeenByAReceive) {
    EXPECT_EQ(link.Problem(), "");
    box.CloseMaster();
    const Clock::time_point start = Clock::now();
    std::uint8_t b = 0;
    EXPECT_FALSE(link.GetByte(b));
    EXPECT_LT(Since(start), 50ms);
    ExpectLostForGood(link);
}

TEST_F(LinkOnPseudoTerminal, DeviceLostSeenByASend) {
    box.CloseMaster();
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(link.PutText("PC___"));
    EXPECT_LT(Since(start), 50ms);
    ExpectLostForGood(link);
}

TEST_F(LinkOnPseudoTerminal, DeviceLostSeenWhileTheEventLoopRuns) {
    box.CloseMaster();
    RunEventLoop(100ms);
    ExpectLostForGood(link);
}

}  // namespace
