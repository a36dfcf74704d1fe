// The box model on its line: the pace of both directions, a box that falls silent after a budget
// of bytes, and a line that spoils bytes.

#include "sim/BoxModel.h"

#include <gtest/gtest.h>

#include "BoxScript.h"
#include "ToolScript.h"

using namespace simtest;
using namespace std::string_literals;
using sim::BoxConfig;
using sim::BoxModel;
using Phase = sim::BoxModel::Phase;

TEST(BoxTiming, BothLinesCarryOneByteAfterAnother) {
    BoxConfig config;
    config.LineBaud = 115200;
    config.ReplyDelay = 500;
    config.FlashStepTime = 2000;
    BoxModel box(config);
    // n bytes in a row take n * 86.8 us, rounded up once for the whole run, never per byte.
    const auto line = [](std::int64_t n) { return sim::LineTime(115200, n); };
    ASSERT_EQ(line(1), 87);
    ASSERT_EQ(line(1025), 88'976);

    // The greeting is handed over at once; its last byte arrives six byte times later.
    Feed(box, Greeting(), 1000);
    std::vector<sim::Micros> times;
    while (auto next = box.PeekOutput()) {
        times.push_back(next->At);
        box.PopOutput();
    }
    ASSERT_EQ(times.size(), 22u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], 1000 + line(6) + 500 + line(static_cast<std::int64_t>(i + 1))) << i;
    }

    const Bytes image = Image(9);
    Feed(box, ToBytes("ok"), 10'000);
    Feed(box, Counts(9), 10'000);
    // Handed over while the line still carries the count bytes: the frame queues behind them.
    EXPECT_EQ(box.ArrivalOf(1025, 10'100), 10'000 + line(4 + 1025));
    Feed(box, Frame(image, 0), 10'100);
    ASSERT_TRUE(box.PeekOutput());
    EXPECT_EQ(box.PeekOutput()->At, 10'000 + line(4 + 1025) + 500 + line(1));
    TakeAll(box);
    // Handed over on an idle line.
    EXPECT_EQ(box.ArrivalOf(1025, 500'000), 500'000 + line(1025));
    Feed(box, Frame(image, 1), 500'000);
    ASSERT_TRUE(box.PeekOutput());
    EXPECT_EQ(box.PeekOutput()->At, 500'000 + line(1025) + 500 + line(1));
    TakeAll(box);

    for (int block = 2; block < 9; ++block) {
        Feed(box, Frame(image, block), 1'000'000);
    }
    TakeAll(box);
    Feed(box, {Total(image)}, 2'000'000);
    std::vector<sim::Output> reports;
    while (auto next = box.PeekOutput()) {
        reports.push_back(*next);
        box.PopOutput();
    }
    // Download and RAM reports with their leads, then the flash lead: 47 bytes in a row.
    const sim::Micros leadsEnd = 2'000'000 + line(1) + 500 + line(47);
    ASSERT_EQ(reports.size(), 47u + 3 + 24);
    EXPECT_EQ(reports[46].At, leadsEnd);
    for (int step = 1; step <= 3; ++step) {
        EXPECT_EQ(reports[46 + step].Byte, '@');
        EXPECT_EQ(reports[46 + step].At, leadsEnd + step * 2000) << step;
    }
    // The flash image report follows the last marker without a gap.
    const sim::Micros lastMarkerStart = leadsEnd + 3 * 2000 - line(1);
    EXPECT_EQ(reports[50].At, lastMarkerStart + line(2));
    EXPECT_EQ(reports.back().At, lastMarkerStart + line(1 + 24));
}

TEST(BoxSilence, StopsAfterItsByteBudgetWhereverThatFalls) {
    for (const int budget : {0, 3, 5 + 17, 5 + 17 + 3 + 1}) {
        BoxConfig config = Instant();
        config.SilentAfterBytes = budget;
        BoxModel box(config);
        const Bytes image = Image(2);
        Feed(box, ToBytes("\x1FPC___"));
        Feed(box, ToBytes("ok"));
        Feed(box, Counts(2));
        std::string said = TakeAll(box);
        said += SendBlocks(box, image, 0, 2)[0];
        const std::string whole = "\r\nACK" + DefaultIdentity + "OK.";
        EXPECT_EQ(said, whole.substr(0, static_cast<std::size_t>(budget))) << budget;
        EXPECT_EQ(box.BytesSent(), std::min<int>(budget, static_cast<int>(whole.size()) + 3));
        // Silent or not, it still takes what it is sent.
        EXPECT_EQ(box.ReceivedImage().size(), 2 * BlockSize) << budget;
    }
}

// Everything the box says in a whole upgrade of `blocks` blocks on a line with the given noise,
// and how it ended.
struct NoisyRun {
    std::string said;
    int spoilt = 0;
    int errorReplies = 0;
    Bytes received;
};

NoisyRun RunOnNoisyLine(const sim::LineNoise& noise, int blocks) {
    BoxConfig config = Instant();
    config.Noise = noise;
    BoxModel box(config);
    const Bytes image = Image(blocks);
    NoisyRun run;
    Feed(box, ToBytes("\x1FPC___"));
    Feed(box, ToBytes("ok"));
    Feed(box, Counts(blocks));
    run.said = TakeAll(box);
    for (int block = 0; block < blocks && box.CurrentPhase() == Phase::Frames;) {
        Feed(box, Frame(image, block));
        const std::string reply = TakeAll(box);
        run.said += reply;
        if (reply.find("er.") != std::string::npos) {
            ++run.errorReplies;
            Feed(box, Bytes{'A'});
        } else {
            ++block;
        }
    }
    run.spoilt = box.BytesSpoilt();
    run.received = box.ReceivedImage();
    return run;
}

TEST(BoxLineNoise, TheSameSeedSpoilsTheSameBytes) {
    const sim::LineNoise noise{.Seed = 41,
                               .FlipToBox = 2e-3,
                               .FlipToTool = 0.02,
                               .DropToTool = 0.02,
                               .GarbageToTool = 0.02};
    const NoisyRun first = RunOnNoisyLine(noise, 20);
    const NoisyRun again = RunOnNoisyLine(noise, 20);
    EXPECT_GT(first.spoilt, 0);
    EXPECT_EQ(first.said, again.said);
    EXPECT_EQ(first.spoilt, again.spoilt);

    sim::LineNoise other = noise;
    other.Seed = 42;
    EXPECT_NE(RunOnNoisyLine(other, 20).said, first.said);
}

TEST(BoxLineNoise, FlipsToTheBoxAreAFrameApartSoItsChecksumSeesEveryOne) {
    // Every byte the tool sends has a good chance to be spoilt, but never two in one frame: the
    // box asks for each spoilt frame again and ends up with exactly the image.
    const int blocks = 30;
    const NoisyRun run = RunOnNoisyLine({.Seed = 7, .FlipToBox = 0.01}, blocks);
    EXPECT_GT(run.errorReplies, 5);
    EXPECT_EQ(run.spoilt, run.errorReplies);
    EXPECT_EQ(run.received, Image(blocks));
}
