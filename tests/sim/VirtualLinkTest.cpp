#include "sim/VirtualLink.h"

#include <gtest/gtest.h>

#include "ToolScript.h"

using namespace simtest;
using namespace std::string_literals;
using sim::BoxConfig;
using sim::BoxModel;
using sim::Micros;
using sim::VirtualLink;

namespace {

constexpr Micros Ms = 1000;
constexpr Micros Window = 200 * Ms;

std::string Get(VirtualLink& link, int n) {
    Bytes buffer(static_cast<std::size_t>(n));
    buffer.resize(static_cast<std::size_t>(link.GetBytes(buffer.data(), n)));
    return ToText(buffer);
}

void Put(VirtualLink& link, const Bytes& bytes) {
    for (std::uint8_t b : bytes) {
        link.PutByte(b);
    }
}

// A box on an instant line that answers a greeting after the given delay.
BoxConfig AnswersAfter(Micros delay) {
    BoxConfig config;
    config.LineBaud = 0;
    config.ReplyDelay = delay;
    return config;
}

}  // namespace

// A whole upgrade of 25 blocks at line rate, read the way the downloader reads it.
TEST(VirtualLinkExchange, WholeUpgradeAtLineRate) {
    const Bytes image = Image(25);
    BoxModel box;  // 115200 baud, answers after 0.5 ms, flash steps of 2 ms
    VirtualLink link(box);
    ASSERT_TRUE(link.OpenLink());

    ASSERT_TRUE(link.PutByte(0x1F));
    ASSERT_TRUE(link.PutText("PC___"));
    EXPECT_EQ(Get(link, 22), "\r\nACK\x00\x1A\x2B\x00\x00NLX-1000\x01\x02\x01\x05"s);
    link.PutText("ok");
    Put(link, Counts(25));

    std::string digits;
    for (int block = 0; block < 25; ++block) {
        const Micros before = link.Now();
        Put(link, Frame(image, block));
        ASSERT_EQ(Get(link, 3), "OK.") << block;
        if (block == 0) {
            // The frame's time on the line counts into the reply's window, and it fits.
            EXPECT_EQ(link.Now() - before,
                      sim::LineTime(115200, 4 + 1025) + 500 + sim::LineTime(115200, 3));
        }
        if ((block + 1) % 11 == 0) {
            digits += Get(link, 1);
        }
    }
    EXPECT_EQ(digits, "12");

    link.PutByte(Total(image));
    EXPECT_EQ(Get(link, 2 + 18), "\r\nCRC OK. : DownLoad");
    EXPECT_EQ(Get(link, 4 + 19), "\r\n\r\nCRC OK. : Ram Image");
    EXPECT_EQ(Get(link, 4), "\r\n\r\n");
    std::string markers;
    for (int step = 0; step < 7; ++step) {
        markers += Get(link, 1);
    }
    EXPECT_EQ(markers, "@@@@@@@");
    EXPECT_EQ(box.CurrentPhase(), BoxModel::Phase::Reporting);  // until its last byte is out
    EXPECT_EQ(Get(link, 3 + 21), "\r\n\rCRC OK. : Flash image");

    EXPECT_EQ(box.CurrentPhase(), BoxModel::Phase::Done);
    EXPECT_EQ(box.ReceivedImage(), image);
    EXPECT_TRUE(box.TotalChecksumMatched());
    EXPECT_EQ(link.Sent().size(), 6 + 2 + 2 + 25 * 1025 + 1u);
    EXPECT_EQ(link.Drained(), 0);
    // Sending takes no time: all of it passed in receives.
    EXPECT_EQ(link.TimeInReceives(), link.Now());
}

TEST(VirtualLinkReceive, SilentBoxCostsOneWindowAndLeavesTheVariable) {
    BoxModel box;
    VirtualLink link(box);
    link.OpenLink();
    std::uint8_t variable = 0x55;
    EXPECT_FALSE(link.GetByte(variable));
    EXPECT_EQ(variable, 0x55);
    EXPECT_EQ(link.Now(), Window);

    std::uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(link.GetBytes(buffer, 4), 0);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(link.Now(), 2 * Window);
    EXPECT_EQ(link.TimeInReceives(), 2 * Window);
}

TEST(VirtualLinkReceive, FirstByteCountsFromTheStartOfTheReceive) {
    struct Case {
        Micros answerAfter;
        bool arrives;
        Micros nowAfter;
    };
    const Case cases[] = {
        {150 * Ms, true, 150 * Ms},
        {Window, true, Window},
        {Window + 1, false, Window},
    };
    for (const Case& c : cases) {
        BoxModel box(AnswersAfter(c.answerAfter));
        VirtualLink link(box);
        link.OpenLink();
        link.PutText("\x1FPC___");
        std::uint8_t variable = 0;
        EXPECT_EQ(link.GetByte(variable), c.arrives) << c.answerAfter;
        EXPECT_EQ(variable, c.arrives ? '\r' : 0) << c.answerAfter;
        EXPECT_EQ(link.Now(), c.nowAfter) << c.answerAfter;
        if (!c.arrives) {
            // Still queued: the next receive finds it.
            EXPECT_EQ(Get(link, 5), "\r\nACK");
            EXPECT_EQ(link.Now(), c.answerAfter);
        }
    }
}

TEST(VirtualLinkReceive, GapBetweenBytesEndsTheReceive) {
    // The box answers 150 ms after each request; in its reports the only pause is the flash
    // step between the lead and the marker. The window runs from the last byte, not from the
    // start of the receive.
    const std::string reports = "\r\nCRC OK. : DownLoad\r\n\r\nCRC OK. : Ram Image\r\n\r\n";
    struct Case {
        Micros flashStep;
        bool markerInFirstReceive;
    };
    for (const Case& c : {Case{Window, true}, Case{Window + 1, false}}) {
        BoxConfig config = AnswersAfter(150 * Ms);
        config.FlashStepTime = c.flashStep;
        BoxModel box(config);
        VirtualLink link(box);
        link.OpenLink();
        link.PutText("\x1FSUPER");
        Get(link, 5);
        Put(link, Counts(1));
        const Bytes image = Image(1);
        Put(link, Frame(image, 0));
        Get(link, 3);
        link.PutByte(Total(image));

        const Micros reportsAt = link.Now() + 150 * Ms;
        const std::string got = Get(link, static_cast<int>(reports.size()) + 1);
        EXPECT_EQ(got, c.markerInFirstReceive ? reports + "@" : reports) << c.flashStep;
        if (!c.markerInFirstReceive) {
            EXPECT_EQ(link.Now(), reportsAt + Window);
            EXPECT_EQ(Get(link, 1), "@");
        }
        EXPECT_EQ(link.Now(), reportsAt + c.flashStep);
    }
}

TEST(VirtualLinkReceive, OneByteReceiveLeavesTheRestQueued) {
    BoxModel box(AnswersAfter(10 * Ms));
    VirtualLink link(box);
    link.OpenLink();
    link.PutText("\x1FPC___");
    EXPECT_EQ(Get(link, 1), "\r");
    EXPECT_EQ(Get(link, 4), "\nACK");
    EXPECT_EQ(link.Now(), 10 * Ms);
}

TEST(VirtualLinkState, ClosedOrLostLinkReturnsAtOnce) {
    struct Case {
        const char* name;
        bool deviceOpens;
        bool lostAfterOpen;
    };
    for (const Case& c : {Case{"no device", false, false}, Case{"lost", true, true}}) {
        BoxModel box(AnswersAfter(0));
        VirtualLink link(box, c.deviceOpens);
        EXPECT_EQ(link.OpenLink(), c.deviceOpens) << c.name;
        if (c.lostAfterOpen) {
            link.MakeLost();
            EXPECT_FALSE(link.OpenLink()) << c.name;
        }
        EXPECT_FALSE(link.PutByte(0x1F)) << c.name;
        EXPECT_FALSE(link.PutText("PC___")) << c.name;
        std::uint8_t variable = 7;
        EXPECT_FALSE(link.GetByte(variable)) << c.name;
        EXPECT_EQ(variable, 7) << c.name;
        EXPECT_EQ(link.Now(), 0) << c.name;
        EXPECT_TRUE(link.Sent().empty()) << c.name;
        EXPECT_EQ(box.Greetings(), 0) << c.name;
    }
}

TEST(VirtualLinkDrain, EventLoopThrowsAwayWhatArrivedByTheLastDrain) {
    struct Case {
        Micros answerAfter;
        bool held;
        int drained;
    };
    // The event loop runs for 120 ms: the drain comes at 50 and 100 ms.
    const Case cases[] = {
        {80 * Ms, false, 22},
        {100 * Ms, false, 22},
        {101 * Ms, false, 0},  // after the last drain: read as the start of the next reply
        {80 * Ms, true, 0},
    };
    for (const Case& c : cases) {
        BoxModel box(AnswersAfter(c.answerAfter));
        VirtualLink link(box);
        link.OpenLink();
        link.HoldDrain(c.held);
        link.PutText("\x1FPC___");
        link.RunEventLoop(120 * Ms);
        EXPECT_EQ(link.Now(), 120 * Ms);
        EXPECT_EQ(link.Drained(), c.drained) << c.answerAfter;
        link.HoldDrain(false);
        EXPECT_EQ(Get(link, 22).size(), 22u - static_cast<std::size_t>(c.drained)) << c.answerAfter;
    }
}

TEST(VirtualLinkDrain, OnePassDrainsOnlyWhenItsPeriodHasComeRound) {
    struct Case {
        Micros answerAfter;
        int drained;
    };
    // The receive takes the first byte of the answer; the pass of the event loop that follows
    // finds the other 21 waiting.
    for (const Case& c : {Case{30 * Ms, 0}, Case{50 * Ms, 21}, Case{180 * Ms, 21}}) {
        BoxModel box(AnswersAfter(c.answerAfter));
        VirtualLink link(box);
        link.OpenLink();
        link.PutText("\x1FPC___");
        EXPECT_EQ(Get(link, 1), "\r");
        link.ProcessEvents();
        EXPECT_EQ(link.Drained(), c.drained) << c.answerAfter;
        EXPECT_EQ(link.Now(), c.answerAfter);
    }
}

TEST(VirtualLinkDrain, OverdueDrainRunsAsSoonAsTheLoopRunsAgain) {
    BoxModel box(AnswersAfter(275 * Ms));
    VirtualLink link(box);
    link.OpenLink();
    link.PutText("\x1FPC___");
    link.RunEventLoop(30 * Ms);
    EXPECT_EQ(Get(link, 1), "");  // holds the loop from 30 to 230 ms
    link.RunEventLoop(30 * Ms);   // the drain that fell due at 50 ms runs at 230 ms...
    EXPECT_EQ(link.Drained(), 0);
    link.RunEventLoop(30 * Ms);  // ...and the next one 50 ms later, after the answer
    EXPECT_EQ(link.Drained(), 22);
}
