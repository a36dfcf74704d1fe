// The Windows link, in real time, on COM ports that lead to pseudo-terminals (com-ports.sh sets
// them up): COM11 and COM12 are joined back to back, so that the test plays the box on COM12;
// the far end of COM13 hangs up once it has received a byte.

#include "link/Win32SerialLink.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "tests/link/LinkChecks.h"

namespace {

// The helpers and the checks that every form of the link shares.
using namespace linkcheck;

// Above COM9, so that the name has to go through the device namespace.
const QString LinkPort = "COM11";
const char* const BoxPort = "\\\\.\\COM12";
const QString HangingUpPort = "COM13";

// The box's end of the line: plain reads and writes, each read waiting up to its own limit.
class Box {
public:
    Box() {
        handle_ = CreateFileA(BoxPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
        DCB line{};
        line.DCBlength = sizeof line;
        if (handle_ != INVALID_HANDLE_VALUE && GetCommState(handle_, &line)) {
            line.BaudRate = 115200;
            line.ByteSize = 8;
            line.Parity = NOPARITY;
            line.StopBits = ONESTOPBIT;
            line.fBinary = TRUE;
            SetCommState(handle_, &line);
            PurgeComm(handle_, PURGE_RXCLEAR);
        }
    }
    ~Box() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }

    // The line between the two ports holds bytes of its own; an earlier test may have left some.
    void ReadUntilQuiet() {
        while (!Read(1 << 20, 200ms).empty()) {
        }
    }

    void Write(const std::string& bytes) {
        DWORD written = 0;
        WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    // Up to n bytes, reading until they are there or `limit` has passed in all.
    std::string Read(std::size_t n, milliseconds limit) {
        COMMTIMEOUTS timeouts{};
        timeouts.ReadTotalTimeoutConstant = 20;
        SetCommTimeouts(handle_, &timeouts);
        std::string got;
        const Clock::time_point start = Clock::now();
        while (got.size() < n && Since(start) < limit) {
            char chunk[4096];
            DWORD count = 0;
            DWORD errors = 0;
            COMSTAT state{};
            ClearCommError(handle_, &errors, &state);
            const DWORD wanted = std::clamp<DWORD>(
                state.cbInQue, 1, static_cast<DWORD>(std::min(n - got.size(), sizeof chunk)));
            if (!ReadFile(handle_, chunk, wanted, &count, nullptr)) {
                break;
            }
            got.append(chunk, count);
        }
        return got;
    }

private:
    HANDLE handle_;
};

class LinkOnComPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(box.Open()) << "COM12 is not there: run the test through com-ports.sh";
        ASSERT_TRUE(link.OpenLink()) << link.Problem();
        box.ReadUntilQuiet();
    }

    Box box;
    Win32SerialLink link{LinkPort};
};

// A link that is closed, or whose device has gone, answers every call at once.
void ExpectEveryOperationReturnsAtOnce(Win32SerialLink& link) {
    const Clock::time_point start = Clock::now();
    std::uint8_t buffer[4] = {7, 7, 7, 7};
    EXPECT_FALSE(link.PutByte(0x55));
    EXPECT_FALSE(link.PutText("PC___"));
    EXPECT_EQ(link.GetBytes(buffer, 4), 0);
    EXPECT_EQ(buffer[0], 7) << "a failed receive leaves the caller's bytes alone";
    RunEventLoop(60ms);
    EXPECT_LT(Since(start), 200ms);
}

TEST_F(LinkOnComPort, AllByteValuesPassUnchangedBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    for (const char c : all) {
        ASSERT_TRUE(link.PutByte(static_cast<std::uint8_t>(c)));
    }
    RunEventLoop(100ms);  // the drain hands over what was put byte by byte
    EXPECT_EQ(box.Read(256, 2s), all);

    const std::string reversed(all.rbegin(), all.rend());
    box.Write(reversed);
    std::uint8_t got[256] = {};
    EXPECT_EQ(link.GetBytes(got, 256), 256);
    EXPECT_EQ(Text(got, 256), reversed);
}

TEST_F(LinkOnComPort, ReceiveFromSilentBoxEndsAfterTheWindowAndKeepsTheVariable) {
    // Windows' timers tick in steps of up to 16 ms, so the window may end a step early.
    ExpectSilentReceiveEndsAfterTheWindow(link, 180ms);
}

TEST_F(LinkOnComPort, WindowRestartsWithEachByteAndEndsAtAGap) {
    const milliseconds took = ExpectWindowRestartsWithEachByteAndEndsAtAGap(
        link, [this](std::string_view bytes) { box.Write(std::string(bytes)); });
    // The receive ended at the gap, before the late byte came.
    EXPECT_LT(took, 800ms);
}

TEST_F(LinkOnComPort, DrainDiscardsWhatArrivesWhileTheEventLoopRunsUnlessHeld) {
    box.Write("stale");
    RunEventLoop(200ms);
    std::uint8_t b = 0;
    EXPECT_FALSE(link.GetByte(b)) << "unsolicited input outlived the drain";

    link.HoldDrain(true);
    box.Write("kept");
    RunEventLoop(200ms);
    std::uint8_t got[4] = {};
    EXPECT_EQ(link.GetBytes(got, 4), 4);
    EXPECT_EQ(Text(got, 4), "kept");

    link.HoldDrain(false);
    box.Write("gone");
    RunEventLoop(200ms);
    EXPECT_FALSE(link.GetByte(b));
}

TEST_F(LinkOnComPort, SendGivesUpOnlyAfterTheLimitWithoutProgress) {
    // Far more than the line holds while the box reads nothing.
    const std::string frame(1024 * 1024, '\x5A');
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(link.PutText(frame));
    EXPECT_GE(Since(start), 480ms);
}

TEST(LinkWithoutDevice, PortProblemsNameThePortAndTheReason) {
    Win32SerialLink missing{"COM42"};
    EXPECT_EQ(missing.Problem(), "") << "nothing has gone wrong before the port is opened";
    EXPECT_FALSE(missing.OpenLink());
    EXPECT_EQ(missing.PortName(), "COM42");
    EXPECT_EQ(missing.Problem(),
              "no such port (check its name in Device Manager, and that the adapter is plugged "
              "in)");
    ExpectEveryOperationReturnsAtOnce(missing);
}

TEST_F(LinkOnComPort, SecondLinkCannotOpenAPortInUse) {
    for (const QString& name : {QString("COM11"), QString("\\\\.\\COM11"), QString("com11")}) {
        Win32SerialLink second{name};
        EXPECT_FALSE(second.OpenLink()) << name.toStdString();
        EXPECT_EQ(second.PortName(), name.toStdString());
        EXPECT_EQ(second.Problem(), "in use by another program (close it, or choose another port)");
        EXPECT_TRUE(second.HeldElsewhere());
        ExpectEveryOperationReturnsAtOnce(second);
    }
    // The first link goes on as before.
    EXPECT_TRUE(link.PutText("PC___"));
    EXPECT_EQ(box.Read(5, 1s), "PC___");
}

TEST(LinkOnHangingUpPort, LostDeviceEndsEveryOperationForGood) {
    Win32SerialLink link{HangingUpPort};
    ASSERT_TRUE(link.OpenLink()) << link.Problem();
    EXPECT_TRUE(link.PutText("P"));
    // The far end goes once it has the byte; each receive sees either silence or the loss.
    const Clock::time_point start = Clock::now();
    std::uint8_t b = 0;
    while (link.Problem().empty() && Since(start) < 5s) {
        link.GetByte(b);
    }
    // Then the system's reason, which depends on the port's driver.
    EXPECT_EQ(link.Problem().rfind("the device has gone (adapter unplugged?): ", 0), 0u)
        << link.Problem();
    ExpectEveryOperationReturnsAtOnce(link);
    EXPECT_FALSE(link.OpenLink());
}

}  // namespace
