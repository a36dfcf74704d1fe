// What the field throws at an upgrade, on a virtual clock: the port lost at each stage, the box
// falling silent at each stage, and a thousand seeded runs against a box on a poor line. Whatever
// happens, the upgrade never claims a success the box did not confirm, and it always ends within
// the bound of its own waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "UpgradeRig.h"

namespace {

using rig::Millis;
using rig::ReceiveWindow;
using rig::Rig;
using sim::Micros;

const std::string LostLine = "Lost /dev/ttyV0: input/output error";
const std::string FailNotice = "Software Upgrade Fail !!!";
const std::string OkNotice = "Software Upgrade OK !!!!";

// The box's bytes of a default upgrade (25 blocks), counted from the first byte it sends: where
// each stage of its side of the conversation begins.
constexpr int AckBytes = 5;
constexpr int IdentityStart = AckBytes;
constexpr int FramesStart = IdentityStart + 17;
constexpr int DownloadReportStart = FramesStart + 25 * 3 + 2;  // replies and two sync digits
constexpr int RamReportStart = DownloadReportStart + 2 + 18;
constexpr int FlashLeadStart = RamReportStart + 4 + 19;
constexpr int FlashMarkersStart = FlashLeadStart + 4;
constexpr int FlashImageStart = FlashMarkersStart + 7;

// The tool's bytes: the greeting, "ok" and the two count bytes, then the frames.
constexpr std::size_t FirstFrameSent = 6 + 4;
constexpr std::size_t FrameBytes = 1025;

long Count(const std::vector<std::string>& log, const std::string& line) {
    return std::count(log.begin(), log.end(), line);
}

bool EndsWith(const std::vector<std::string>& log, const std::vector<std::string>& tail) {
    return log.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), log.rbegin());
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n    " + line;
    }
    return text;
}

// --- the port lost -------------------------------------------------------------------------------

TEST(PortLost, BetweenTicksIsNamedOnceThenTheTicksGoOnQuietly) {
    sim::BoxConfig config;
    config.GreetingsIgnored = 100;  // still booting: the greeting goes on
    Rig r(config);
    r.upgrader.Start();
    r.RunTicks(2);
    ASSERT_TRUE(r.display.log.empty());
    const std::size_t sent = r.link.Sent().size();
    const Micros inReceives = r.link.TimeInReceives();

    r.link.MakeLost();
    EXPECT_EQ(r.RunTicks(5), 5);

    EXPECT_EQ(r.display.log, std::vector<std::string>{LostLine});
    EXPECT_TRUE(r.display.notices.empty());
    EXPECT_FALSE(r.display.closed);
    EXPECT_EQ(r.timer.interval, 1000);
    // Nothing more went out, and no tick waited for an answer.
    EXPECT_EQ(r.link.Sent().size(), sent);
    EXPECT_EQ(r.link.TimeInReceives(), inReceives);
}

TEST(PortLost, InsideTheAcknowledgementIsNamedOnceAndNothingStarts) {
    Rig r;
    r.link.MakeLostAfterReceived(2);
    r.upgrader.Start();
    r.RunTicks(4);
    EXPECT_EQ(r.display.log, std::vector<std::string>{LostLine});
    EXPECT_TRUE(r.display.notices.empty());
    EXPECT_EQ(r.timer.interval, 1000);
    EXPECT_EQ(r.link.Sent().size(), 6u);
}

TEST(PortLost, APortThatNeverOpenedIsNotCalledLost) {
    Rig r({}, U"", /*deviceOpens=*/false);
    r.upgrader.Start();
    r.RunTicks(3);
    EXPECT_TRUE(r.display.log.empty());
    EXPECT_EQ(r.link.Problem(), "no such device");
}

struct LostCase {
    const char* name;
    std::function<void(sim::BoxConfig&)> box;
    std::function<void(sim::VirtualLink&)> makeLost;
    std::vector<std::string> tail;  // the last log lines
};

void PrintTo(const LostCase& c, std::ostream* os) {
    *os << c.name;
}

class PortLostDuringTheUpgrade : public testing::TestWithParam<LostCase> {};

TEST_P(PortLostDuringTheUpgrade, EndsAsFailedAtOnceNamingThePortFirst) {
    sim::BoxConfig config;
    if (GetParam().box) {
        GetParam().box(config);
    }
    Rig r(config);
    GetParam().makeLost(r.link);
    r.RunUpgrade();

    ASSERT_GE(r.link.LostAt(), 0) << "the device never went away";
    EXPECT_TRUE(EndsWith(r.display.log, GetParam().tail)) << Joined(r.display.log);
    EXPECT_EQ(Count(r.display.log, LostLine), 1);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{FailNotice});
    EXPECT_TRUE(r.display.closed);
    // No receive window, let alone a flash wait, is spent on a lost port.
    EXPECT_LT(r.link.Now() - r.link.LostAt(), ReceiveWindow);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PortLostDuringTheUpgrade,
    testing::Values(
        LostCase{"InsideTheIdentityRecord",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(IdentityStart + 7); },
                 {"  - Pass OUI", LostLine}},
        LostCase{"InsideAFrame",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterSent(FirstFrameSent + 3 * FrameBytes + 500); },
                 {"3. Start DownLoad", LostLine, "DownLoad Fail !!"}},
        LostCase{"AtTheResendRequest",
                 [](auto& c) {
                     c.ErrorReplies = {{4, 1}};
                 },
                 [](auto& link) { link.MakeLostAfterSent(FirstFrameSent + 5 * FrameBytes); },
                 {LostLine, "DownLoad Fail !!"}},
        LostCase{"BeforeASyncDigit",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(FramesStart + 11 * 3); },
                 {LostLine, "DownLoad Fail !!"}},
        LostCase{"InsideTheDownloadReport",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(DownloadReportStart + 5); },
                 {"3. Start DownLoad", LostLine}},
        LostCase{"InsideTheRamImageReport",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(RamReportStart + 5); },
                 {"4. DownLoad OK", LostLine}},
        LostCase{"DuringTheFlashWait",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(FlashMarkersStart + 2); },
                 {"5. Ram Image CRC OK", LostLine}},
        LostCase{"InsideTheFlashImageReport",
                 nullptr,
                 [](auto& link) { link.MakeLostAfterReceived(FlashImageStart + 5); },
                 {"5. Ram Image CRC OK", LostLine}}),
    [](const auto& info) { return info.param.name; });

// --- the box falls silent ------------------------------------------------------------------------

struct SilenceCase {
    const char* name;
    std::function<void(sim::BoxConfig&)> box;
    std::string logLine;  // the last log line
    std::string notice;
    Micros bound;  // from the box's last byte to the end of the run
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

class BoxFallsSilent : public testing::TestWithParam<SilenceCase> {};

TEST_P(BoxFallsSilent, TheUpgradeEndsAsFailedWithinTheStagesWaits) {
    sim::BoxConfig config;
    GetParam().box(config);
    Rig r(config);
    r.RunUpgrade();

    ASSERT_FALSE(r.display.log.empty());
    EXPECT_EQ(r.display.log.back(), GetParam().logLine) << Joined(r.display.log);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{GetParam().notice});
    EXPECT_TRUE(r.display.closed);
    EXPECT_EQ(Count(r.display.log, "Software Upgrade OK !!!"), 0);
    const Micros quiet = r.link.Now() - r.link.LastByteAt();
    EXPECT_LE(quiet, GetParam().bound) << "after the box's last byte";
}

constexpr Micros FrameWait = 3 * ReceiveWindow;  // a frame's reply of 3 bytes

INSTANTIATE_TEST_SUITE_P(
    Stages, BoxFallsSilent,
    testing::Values(
        SilenceCase{"InsideTheIdentityRecord",
                    [](auto& c) { c.SilentAfterBytes = IdentityStart + 8; }, "  - Invalid MODEL !!",
                    "Invalid MODEL", 17 * ReceiveWindow},
        // The software minor repeats its variable's 0: the box passes for an older one, and the
        // upgrade starts into silence.
        SilenceCase{"BeforeTheSoftwareMinor",
                    [](auto& c) { c.SilentAfterBytes = IdentityStart + 16; }, "DownLoad Fail !!",
                    FailNotice, ReceiveWindow + 5 * FrameWait},
        SilenceCase{"AtABlock", [](auto& c) { c.SilentAfterBytes = FramesStart + 12 * 3 + 1; },
                    "DownLoad Fail !!", FailNotice, 5 * FrameWait},
        SilenceCase{"InsideAFrameReply",
                    [](auto& c) { c.SilentAfterBytes = FramesStart + 3 * 3 + 1; },
                    "DownLoad Fail !!", FailNotice, 6 * FrameWait},
        SilenceCase{"RightAfterAnErrorReply",
                    [](auto& c) {
                        c.ErrorReplies = {{4, 1}};
                        c.SilentAfterBytes = FramesStart + 5 * 3;
                    },
                    "DownLoad Fail !!", FailNotice, FrameWait},
        SilenceCase{"BeforeASyncDigit", [](auto& c) { c.SilentAfterBytes = FramesStart + 11 * 3; },
                    "DownLoad Fail !!", FailNotice, ReceiveWindow},
        SilenceCase{"BeforeTheDownloadReport",
                    [](auto& c) { c.SilentAfterBytes = DownloadReportStart; },
                    "DownLoad BAD CRC !!", FailNotice, 20 * ReceiveWindow},
        SilenceCase{"BeforeTheRamImageReport", [](auto& c) { c.SilentAfterBytes = RamReportStart; },
                    "Ram Image BAD CRC !!", FailNotice, 23 * ReceiveWindow},
        SilenceCase{"InTheFourSkippedBytes",
                    [](auto& c) { c.SilentAfterBytes = FlashLeadStart + 2; },
                    "Flash Write Error !!", FailNotice, rig::FlashByteWait},
        SilenceCase{"BeforeAFlashMarker",
                    [](auto& c) { c.SilentAfterBytes = FlashMarkersStart + 3; },
                    "Flash Write Error !!", FailNotice, rig::FlashByteWait},
        SilenceCase{"BeforeTheFlashImageReport",
                    [](auto& c) { c.SilentAfterBytes = FlashImageStart; }, "Flash Write Error !!",
                    FailNotice, rig::FlashByteWait},
        SilenceCase{"InsideTheFlashImageReport",
                    [](auto& c) { c.SilentAfterBytes = FlashImageStart + 3 + 5; },
                    "Flash Image BAD CRC !!", FailNotice, 16 * ReceiveWindow}),
    [](const auto& info) { return info.param.name; });

TEST(BoxFallsSilentInsideTheAcknowledgement, NothingStartsAndTheGreetingGoesOnQuietly) {
    sim::BoxConfig config;
    config.SilentAfterBytes = 3;
    Rig r(config);
    r.upgrader.Start();
    EXPECT_EQ(r.RunTicks(5), 5);
    EXPECT_TRUE(r.display.log.empty());
    EXPECT_TRUE(r.display.notices.empty());
    EXPECT_EQ(r.timer.interval, 1000);
    // Each tick waited out at most its five receive windows.
    EXPECT_LE(r.link.TimeInReceives(), 5 * 5 * ReceiveWindow);
}

// --- a thousand seeded runs ----------------------------------------------------------------------

// One run's box: its image size and its faults, drawn from the seed.
struct SeededRun {
    unsigned seed = 0;
    int blocks = 0;
    std::size_t imageLength = 0;
    sim::BoxConfig box;
    // rom.bin changes on disk at this window pump of the transfer (-1: never): 0 truncates it,
    // 1 rewrites it with other bytes, 2 removes it.
    int imageChangeAtPump = -1;
    int imageChange = 0;
};

SeededRun DrawRun(unsigned seed) {
    std::mt19937 random(seed);
    const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const auto between = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    SeededRun run;
    run.seed = seed;
    run.blocks = between(1, 30);
    run.imageLength = 65536 + static_cast<std::size_t>(run.blocks - 1) * 1024 +
                      static_cast<std::size_t>(between(1, 1024));
    sim::BoxConfig& box = run.box;
    box.GreetingsIgnored = between(0, 2);
    const int flashSteps = (run.blocks + 3) / 4;

    if (chance(0.5)) {  // a poor line
        box.Noise.Seed = seed;
        box.Noise.FlipToBox = chance(0.5) ? std::uniform_real_distribution<>(0, 2e-4)(random) : 0;
        box.Noise.FlipToTool = chance(0.5) ? std::uniform_real_distribution<>(0, 0.01)(random) : 0;
        box.Noise.DropToTool = chance(0.3) ? std::uniform_real_distribution<>(0, 0.01)(random) : 0;
        box.Noise.GarbageToTool =
            chance(0.3) ? std::uniform_real_distribution<>(0, 0.01)(random) : 0;
    }
    if (chance(0.3)) {  // an error storm
        for (int storms = between(1, 3); storms > 0; --storms) {
            box.ErrorReplies[between(0, run.blocks - 1)] = between(1, 20);
        }
    }
    if (chance(0.1)) {
        box.WrongSyncDigit = between(1, 3);
    }
    box.BadRamImage = chance(0.07);
    box.BadFlashImage = chance(0.07);
    box.ShiftReports = chance(0.2);
    if (chance(0.1)) {  // flash error markers
        for (int steps = between(1, 3); steps > 0; --steps) {
            box.FlashErrorSteps.insert(between(1, flashSteps));
        }
    }
    if (chance(0.1)) {  // a slow flash, its markers late or very late
        box.FlashStepTime = between(1, 12'000) * Millis;
    }
    if (chance(0.05)) {  // late answers
        box.ReplyDelay = between(150, 260) * Millis;
    }
    if (chance(0.15)) {  // silence
        switch (between(0, 3)) {
            case 0:
                box.SilentAfterBytes = between(0, 22 + run.blocks * 4 + 80);
                break;
            case 1:
                box.SilentFromBlock = between(0, run.blocks);
                break;
            case 2:
                box.SilentFromFrame = between(0, run.blocks + 5);
                break;
            default:
                box.FlashSilentFromStep = between(1, flashSteps);
                break;
        }
    }
    // Drawn last, so that the draws above give every seed the run it always had.
    if (chance(0.1)) {
        run.imageChangeAtPump = between(0, run.blocks);
        run.imageChange = between(0, 2);
    }
    return run;
}

std::string Describe(const SeededRun& run) {
    const sim::BoxConfig& b = run.box;
    std::ostringstream text;
    text << "seed " << run.seed << ": " << run.blocks << " blocks, image " << run.imageLength
         << " bytes; ignores " << b.GreetingsIgnored << " greetings; noise to box "
         << b.Noise.FlipToBox << ", to tool flip " << b.Noise.FlipToTool << " drop "
         << b.Noise.DropToTool << " garbage " << b.Noise.GarbageToTool << "; error replies";
    for (const auto& [block, count] : b.ErrorReplies) {
        text << " " << block << "x" << count;
    }
    text << "; wrong sync digit " << b.WrongSyncDigit << "; bad RAM " << b.BadRamImage
         << ", bad flash " << b.BadFlashImage << ", shifted " << b.ShiftReports << "; flash step "
         << b.FlashStepTime << " us, error steps " << b.FlashErrorSteps.size()
         << ", silent from step " << b.FlashSilentFromStep << "; reply delay " << b.ReplyDelay
         << " us; silent after bytes " << b.SilentAfterBytes << ", from block " << b.SilentFromBlock
         << ", from frame " << b.SilentFromFrame << "; rom.bin changed at pump "
         << run.imageChangeAtPump << " (" << run.imageChange << ")";
    return text.str();
}

struct Outcome {
    bool upgraded = false;
    bool ended = false;
    Micros took = 0;
    Micros bound = 0;
};

// Runs one seed and checks it against the oracle.
Outcome RunSeed(unsigned seed) {
    const SeededRun run = DrawRun(seed);
    Rig r(run.box);
    r.SetImage(rig::PatternImage(run.imageLength, seed));
    r.upgrader.Start();
    if (run.imageChangeAtPump >= 0) {
        r.display.onPump = [&r, &run] {
            if (r.display.pumps != run.imageChangeAtPump + 1) {
                return;
            }
            const std::filesystem::path file = r.folder.Path() / "rom.bin";
            if (run.imageChange == 0) {
                std::filesystem::resize_file(file, 65536 + 512);
            } else if (run.imageChange == 1) {
                std::ofstream(file, std::ios::binary) << std::string(run.imageLength, '\x5a');
            } else {
                std::filesystem::remove(file);
            }
        };
    }
    constexpr int MaxTicks = 6;
    const int ticks = r.RunTicks(MaxTicks);

    Outcome outcome;
    outcome.upgraded = r.display.notices == std::vector<std::string>{OkNotice};
    // What the program's exit status reports goes with what the technician was told.
    EXPECT_EQ(r.upgrader.Upgraded(), outcome.upgraded) << "seed " << seed;
    outcome.ended = r.display.closed;
    outcome.took = r.link.Now();
    outcome.bound = rig::WorstCaseRunTime(run.blocks, ticks);

    const std::string rerun =
        "\n  " + Describe(run) + "\n  rerun just this one: STB_FAULT_SEED=" + std::to_string(seed) +
        " upgrade_tests --gtest_filter='SeededFaults.*'\n  log:" + Joined(r.display.log);
    if (outcome.upgraded) {
        // A success is announced only for a box that got exactly the image that was announced
        // at start-up, and said so, whatever became of rom.bin on the way.
        EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage()) << "false success" << rerun;
        EXPECT_TRUE(r.box.TotalChecksumMatched()) << "false success" << rerun;
        EXPECT_FALSE(run.box.BadRamImage || run.box.BadFlashImage) << "false success" << rerun;
        EXPECT_TRUE(r.display.closed) << rerun;
    } else {
        EXPECT_EQ(Count(r.display.log, "Software Upgrade OK !!!"), 0) << rerun;
        EXPECT_LE(r.display.notices.size(), 1u) << rerun;
    }
    // Either the upgrade ended, or the greeting is still going on, unanswered.
    EXPECT_TRUE(r.display.closed || (r.timer.interval == 1000 && ticks == MaxTicks)) << rerun;
    EXPECT_LE(outcome.took, outcome.bound) << "ran past its bound" << rerun;
    return outcome;
}

TEST(SeededFaults, NeverAFalseSuccessNeverPastTheBound) {
    // STB_FAULT_RUNS=n runs seeds 1 to n instead, to search further; STB_FAULT_SEED=s runs
    // seed s alone, to look at it.
    unsigned first = 1;
    unsigned runs = 1000;
    if (const char* more = std::getenv("STB_FAULT_RUNS")) {
        runs = static_cast<unsigned>(std::strtoul(more, nullptr, 10));
    }
    if (const char* one = std::getenv("STB_FAULT_SEED")) {
        first = static_cast<unsigned>(std::strtoul(one, nullptr, 10));
        runs = 1;
    }
    int done = 0;
    int upgraded = 0;
    int ended = 0;
    double worstShare = 0;
    unsigned worstSeed = first;
    for (unsigned seed = first; seed < first + runs; ++seed) {
        const Outcome outcome = RunSeed(seed);
        ++done;
        upgraded += outcome.upgraded;
        ended += outcome.ended;
        const double share = static_cast<double>(outcome.took) / outcome.bound;
        if (share > worstShare) {
            worstShare = share;
            worstSeed = seed;
        }
        if (HasFailure()) {
            break;  // the first seed that fails is the one to look at
        }
    }
    std::printf(
        "seeded runs: %d, upgraded %d, ended failed or refused %d, still greeting %d; "
        "longest run %.0f%% of its bound (seed %u)\n",
        done, upgraded, ended - upgraded, done - ended, worstShare * 100, worstSeed);
    if (runs > 1 && !HasFailure()) {
        // The faults are drawn so that both outcomes come up often; otherwise the oracle above
        // has little to judge.
        EXPECT_GT(upgraded, static_cast<int>(runs) / 10);
        EXPECT_GT(ended - upgraded, static_cast<int>(runs) / 10);
    }
}

}  // namespace
