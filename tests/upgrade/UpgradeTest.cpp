// Whole upgrades against the box model on a virtual clock: what the technician sees, what goes
// over the wire, and what the box ends up with.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "UpgradeRig.h"

namespace {

using rig::Rig;

const std::vector<std::string> MachineCheckLines = {
    "1. Check Machine",          "  - Pass OUI",
    "  - Model : NLX-1000",      "  - Hardware version 1.02",
    "  - Software version 1.05", "  - This STB software version is low",
    "  - Version 1.06 Upgrade",  "2. Start Software Upgrade",
    "3. Start DownLoad",
};

const std::vector<std::string> ClosingLines = {
    "4. DownLoad OK",          "5. Ram Image CRC OK",
    "6. Flash Image CRC OK",   "---------------------------------------",
    "Software Upgrade OK !!!", "Please Turn Off and On  !!!",
};

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool EndsWith(const std::vector<std::string>& log, const std::vector<std::string>& tail) {
    return log.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), log.rbegin());
}

// The upgrade ended as failed: its last log line, the caller's notice, the window closed.
void ExpectUpgradeFailed(const Rig& r, const std::string& logLine) {
    EXPECT_EQ(r.display.log.back(), logLine);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade Fail !!!"});
    EXPECT_TRUE(r.display.closed);
    EXPECT_FALSE(r.upgrader.Upgraded());
}

// --- a normal upgrade ---------------------------------------------------------------------------

TEST(NormalUpgrade, SendsTheImageAfterItsHeadAreaAndEndsWhenTheBoxConfirms) {
    Rig r;
    r.RunUpgrade();

    EXPECT_EQ(r.display.log, Joined(MachineCheckLines, ClosingLines));
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
    EXPECT_TRUE(r.display.closed);
    EXPECT_TRUE(r.upgrader.Upgraded());
    EXPECT_EQ(r.display.animation, (std::vector<bool>{true, false}));

    // The box got the image from offset 65536, the last block padded with zeros, and agreed
    // with the total checksum.
    EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage());
    EXPECT_EQ(r.box.BlockCount(), 25);
    EXPECT_TRUE(r.box.TotalChecksumMatched());
    EXPECT_EQ(r.box.CurrentPhase(), sim::BoxModel::Phase::Done);

    // On the wire: greeting, "ok" and the count bytes, 25 frames, the total checksum.
    const auto& sent = r.link.Sent();
    ASSERT_EQ(sent.size(), 6u + 4u + 25u * 1025u + 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin() + 6, sent.begin() + 10),
              (std::vector<std::uint8_t>{'o', 'k', 25, 0}));

    EXPECT_EQ(r.display.download.size(), 25u);
    EXPECT_EQ(r.display.download.back(), 100);
    EXPECT_EQ(r.display.flash, (std::vector<int>{14, 29, 43, 57, 71, 86, 100}));
    EXPECT_EQ(r.display.sizeLabels.back(), "( 25600 / 25600 )");
    // Once per block; the flash markers came within their first receive window.
    EXPECT_EQ(r.display.pumps, 25);
}

TEST(NormalUpgrade, PadsTheLastBlockWithZerosNotWithTheBlockBefore) {
    Rig r;
    // The block before the short last one is all 0xFF: a stale buffer would show.
    std::vector<std::uint8_t> image = rig::PatternImage(65536 + 2 * 1024 + 10);
    std::fill(image.begin() + 65536, image.begin() + 65536 + 2048, 0xFF);
    r.SetImage(image);
    r.RunUpgrade();

    ASSERT_EQ(r.box.ReceivedImage().size(), 3u * 1024u);
    EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage());
    EXPECT_TRUE(r.box.TotalChecksumMatched());
    EXPECT_TRUE(EndsWith(r.display.log, ClosingLines));
}

TEST(NormalUpgrade, ProgressRoundsHalvesToEven) {
    Rig r;
    r.SetImage(rig::PatternImage(65536 + 8 * 1024));
    r.RunUpgrade();
    EXPECT_EQ(r.display.download, (std::vector<int>{12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(r.display.flash, (std::vector<int>{50, 100}));
    EXPECT_EQ(r.display.sizeLabels.back(), "( 8192 / 8192 )");
}

TEST(NormalUpgrade, ThreeFlashStepsDriveTheFlashBarInThirds) {
    Rig r;
    r.SetImage(rig::PatternImage(65536 + 9 * 1024));
    r.RunUpgrade();
    EXPECT_EQ(r.display.flash, (std::vector<int>{33, 67, 100}));
    EXPECT_TRUE(r.display.closed);
}

// --- machine check -----------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<void(sim::BoxIdentity&)> box;
    std::string logLine;
    std::string notice;
    // Only a box that already runs the package's software has nothing left to do.
    upgrade::Outcome verdict = upgrade::Outcome::Refused;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, LogsShowsClosesAndSendsNothingMore) {
    sim::BoxConfig config;
    GetParam().box(config.Identity);
    Rig r(config);
    r.RunUpgrade();

    EXPECT_EQ(r.display.log.back(), GetParam().logLine);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{GetParam().notice});
    ASSERT_TRUE(r.upgrader.Ending());
    EXPECT_EQ(r.upgrader.Ending()->outcome, GetParam().verdict);
    EXPECT_EQ(r.upgrader.Ending()->notice, GetParam().notice);
    EXPECT_TRUE(r.display.closed);
    EXPECT_EQ(r.timer.interval, 0);
    // Nothing after the greeting that was acknowledged.
    EXPECT_EQ(r.link.Sent().size(), 6u);
    EXPECT_TRUE(r.display.animation.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Refusal,
    testing::Values(RefusalCase{"ForeignOui", [](auto& id) { id.Oui[2] = 0x2C; },
                                "  - Invalid OUI !!", "Invalid OUI"},
                    RefusalCase{"ForeignModel", [](auto& id) { id.Model = "NLX-1001"; },
                                "  - Invalid MODEL !!", "Invalid MODEL"},
                    RefusalCase{"ForeignHardware", [](auto& id) { id.HwMinor = 3; },
                                "  - Invalid Hardware version !!", "Invalid Hardware version !!"},
                    RefusalCase{"NewerMinor", [](auto& id) { id.SwMinor = 7; },
                                "  - This STB software version is higher !!",
                                "This STB software version is higher !!"},
                    RefusalCase{"NewerMajor",
                                [](auto& id) {
                                    id.SwMajor = 2;
                                    id.SwMinor = 0;
                                },
                                "  - This STB software version is higher !!",
                                "This STB software version is higher !!"},
                    RefusalCase{"Current", [](auto& id) { id.SwMinor = 6; },
                                "  - This STB software version is final !!",
                                "This STB software version is final !!",
                                upgrade::Outcome::AlreadyCurrent}),
    [](const auto& info) { return info.param.name; });

TEST(MachineCheck, VersionLinesSplitTheMinorIntoTensAndUnits) {
    // A lower major with a higher minor is still older: the major decides first.
    sim::BoxConfig config;
    config.Identity.SwMajor = 0;
    config.Identity.SwMinor = 123;
    Rig r(config);
    r.folder.Write("install.inc", "001A2B\r\nNLX-1000\r\n01.02\r\n01.50\r\n");
    r.RunUpgrade();

    ASSERT_GE(r.display.log.size(), 7u);
    EXPECT_EQ(r.display.log[4], "  - Software version 0.123");
    EXPECT_EQ(r.display.log[5], "  - This STB software version is low");
    EXPECT_EQ(r.display.log[6], "  - Version 1.50 Upgrade");
    EXPECT_TRUE(EndsWith(r.display.log, ClosingLines));
}

TEST(MachineCheck, AModelNameNotEightCharactersLongNeverMatches) {
    Rig r;
    r.folder.Write("install.inc", "001A2B\r\nNLX-100\r\n01.02\r\n01.06\r\n");
    r.RunUpgrade();
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Invalid MODEL"});
}

// --- transfer faults ---------------------------------------------------------------------------

TEST(Transfer, ErrorReplyToALaterBlockResendsItAndKeepsTheSyncCount) {
    sim::BoxConfig config;
    config.ErrorReplies = {{5, 1}};
    Rig r(config);
    r.RunUpgrade();

    EXPECT_EQ(r.box.ResendRequests(), 1);
    EXPECT_EQ(r.box.FramesReceived(), 26);
    EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage());
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
    // 'A' went out right after the first copy of block 5.
    const auto& sent = r.link.Sent();
    EXPECT_EQ(sent[10 + 6 * 1025], 'A');
}

TEST(Transfer, ErrorReplyToTheFirstBlockFailsAtOnce) {
    sim::BoxConfig config;
    config.ErrorReplies = {{0, 1}};
    Rig r(config);
    r.RunUpgrade();

    ExpectUpgradeFailed(r, "DownLoad Fail !!");
    EXPECT_EQ(r.box.ResendRequests(), 0);
    EXPECT_EQ(r.link.Sent().size(), 6u + 4u + 1025u);
}

struct ResendCase {
    int errorReplies;
    bool succeeds;
};

void PrintTo(const ResendCase& c, std::ostream* os) {
    *os << c.errorReplies << " error replies";
}

class ResendBound : public testing::TestWithParam<ResendCase> {};

TEST_P(ResendBound, ABlockIsSentAgainAtMostSixteenTimes) {
    sim::BoxConfig config;
    config.ErrorReplies = {{3, GetParam().errorReplies}};
    Rig r(config);
    r.RunUpgrade();
    EXPECT_EQ(r.box.ResendRequests(), std::min(GetParam().errorReplies, 16));
    EXPECT_EQ(r.display.notices.back(),
              GetParam().succeeds ? "Software Upgrade OK !!!!" : "Software Upgrade Fail !!!");
    if (!GetParam().succeeds) {
        EXPECT_EQ(r.display.log.back(), "DownLoad Fail !!");
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ResendBound,
                         testing::Values(ResendCase{16, true}, ResendCase{17, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.errorReplies) + "ErrorReplies";
                         });

TEST(Transfer, ABoxSilentAfterAnErrorReplyEndsTheTransfer) {
    sim::BoxConfig config;
    config.ErrorReplies = {{4, 1}};
    config.SilentFromFrame = 5;  // asks for block 4 again, then answers nothing
    Rig r(config);
    r.RunUpgrade();
    ExpectUpgradeFailed(r, "DownLoad Fail !!");
    EXPECT_EQ(r.box.FramesReceived(), 6);
}

TEST(Transfer, ABoxThatFallsSilentEndsTheTransferAfterFiveFrames) {
    sim::BoxConfig config;
    config.SilentFromBlock = 12;
    Rig r(config);
    r.RunUpgrade();
    ExpectUpgradeFailed(r, "DownLoad Fail !!");
    EXPECT_EQ(r.box.FramesReceived(), 12 + 5);
    // Four late replies were judged by the one before; the fifth silent frame ended it.
    EXPECT_EQ(r.display.download.size(), 12u + 4u);
}

TEST(Transfer, AWrongSyncDigitFails) {
    sim::BoxConfig config;
    config.WrongSyncDigit = 2;
    Rig r(config);
    r.RunUpgrade();
    ExpectUpgradeFailed(r, "DownLoad Fail !!");
    EXPECT_EQ(r.box.FramesReceived(), 22);
}

// The window shows a block's progress while the line carries the next frame: the line does not
// stand idle while the window repaints. The last block's progress comes before the total.
TEST(Transfer, TheNextFrameIsOnItsWayWhileTheWindowShowsABlock) {
    Rig r;
    constexpr std::size_t Lead = 6 + 4;  // the greeting, then the start word and the counts
    std::vector<std::size_t> sentWhenShown;
    r.display.onPump = [&] {
        if (r.display.download.size() > sentWhenShown.size()) {
            sentWhenShown.push_back(r.link.Sent().size());
        }
    };
    r.RunUpgrade();

    ASSERT_EQ(sentWhenShown.size(), 25u);
    for (std::size_t block = 0; block + 1 < 25; ++block) {
        EXPECT_EQ(sentWhenShown[block], Lead + (block + 2) * 1025) << block;
    }
    EXPECT_EQ(sentWhenShown[24], Lead + 25 * 1025);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
}

// A box that sends a stray byte after each accepting reply, on an instant line: the stray byte
// has come in by the time the next frame is due, and is thrown away before the frame goes out,
// so it never passes for the start of that frame's reply (nor the last one for the reports').
// Read as one, the replies after it would be shifted, and the box's request for block 3 again
// taken for an acceptance. Ten blocks, so that no sync digit follows a stray byte.
TEST(Transfer, AStrayByteAfterAReplyNeverPassesForTheNextReply) {
    sim::BoxConfig config;
    config.LineBaud = 0;
    config.FrameAccept = "OK.\n";
    config.ErrorReplies = {{3, 1}};
    Rig r(config);
    r.SetImage(rig::PatternImage(65536 + 10 * 1024));
    r.RunUpgrade();
    EXPECT_EQ(r.box.ResendRequests(), 1);
    EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage());
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
}

// rom.bin is read whole at start-up: whatever happens to the file afterwards, the box gets the
// image whose size the window announced, or nothing.
TEST(Transfer, ImageChangedAfterStartUpDoesNotChangeWhatTheBoxGets) {
    struct Row {
        const char* change;
        std::function<void(const std::filesystem::path&)> apply;
    };
    const std::vector<Row> rows = {
        {"removed", [](const auto& file) { std::filesystem::remove(file); }},
        {"truncated",
         [](const auto& file) { std::filesystem::resize_file(file, 65536 + 30 * 1024); }},
        {"replaced",
         [](const auto& file) {
             std::ofstream(file, std::ios::binary) << std::string(90000, 'x');
         }},
    };
    for (const Row& row : rows) {
        Rig r;
        r.upgrader.Start();
        row.apply(r.folder.Path() / "rom.bin");
        r.RunTicks();
        EXPECT_TRUE(r.upgrader.Upgraded()) << row.change;
        EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage()) << row.change;
    }
}

// Once the box has acknowledged, every way out is a verdict: an error that a stage raises ends
// the run as failed, with the error in the log, and the window closes.
TEST(Transfer, AnErrorAfterTheAcknowledgementEndsTheRunAsFailed) {
    Rig r;
    r.display.onPump = [] { throw std::runtime_error("the display went away"); };
    r.RunUpgrade();
    ASSERT_FALSE(r.display.log.empty());
    EXPECT_EQ(r.display.log.back(), "the display went away");
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade Fail !!!"});
    EXPECT_TRUE(r.display.closed);
    EXPECT_FALSE(r.upgrader.Upgraded());
}

// --- completion reports -----------------------------------------------------------------------

TEST(Completion, ReportsOneByteEarlyAreAcceptedToo) {
    sim::BoxConfig config;
    config.ShiftReports = true;
    Rig r(config);
    r.RunUpgrade();
    EXPECT_EQ(r.display.log, Joined(MachineCheckLines, ClosingLines));
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
}

struct ReportFailureCase {
    const char* name;
    std::function<void(sim::BoxConfig&)> box;
    std::string logLine;
};

void PrintTo(const ReportFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportFailure : public testing::TestWithParam<ReportFailureCase> {};

TEST_P(ReportFailure, EndsTheUpgradeAsFailed) {
    sim::BoxConfig config;
    GetParam().box(config);
    Rig r(config);
    r.RunUpgrade();
    ExpectUpgradeFailed(r, GetParam().logLine);
    // The animation keeps running until the window closes.
    EXPECT_EQ(r.display.animation, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportFailure,
    testing::Values(ReportFailureCase{"BadRamImage", [](auto& c) { c.BadRamImage = true; },
                                      "Ram Image BAD CRC !!"},
                    ReportFailureCase{"BadFlashImage", [](auto& c) { c.BadFlashImage = true; },
                                      "Flash Image BAD CRC !!"},
                    ReportFailureCase{"FlashStops", [](auto& c) { c.FlashSilentFromStep = 3; },
                                      "Flash Write Error !!"}),
    [](const auto& info) { return info.param.name; });

TEST(Completion, AFlashMarkerErrorIsLoggedAndTheUpgradeGoesOn) {
    sim::BoxConfig config;
    config.FlashErrorSteps = {2, 7};  // 7 is the last step: its marker is not examined
    Rig r(config);
    r.RunUpgrade();
    EXPECT_EQ(std::count(r.display.log.begin(), r.display.log.end(), "Flash Write Error !!"), 1);
    EXPECT_EQ(r.display.flash.size(), 7u);
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});
}

TEST(Completion, ASlowFlashIsAwaitedWithoutReadingAheadOfTheBox) {
    sim::BoxConfig config;
    config.FlashStepTime = 3'100'000;  // about 3 s a step
    Rig r(config);
    // A window that takes a whole second to repaint: markers arrive while it does, and the
    // drain falls due meanwhile.
    r.display.pumpTime = 1'000'000;
    r.RunUpgrade();
    EXPECT_EQ(r.display.log, Joined(MachineCheckLines, ClosingLines));
    EXPECT_EQ(r.display.flash, (std::vector<int>{14, 29, 43, 57, 71, 86, 100}));
    EXPECT_EQ(r.box.CurrentPhase(), sim::BoxModel::Phase::Done);
    // The window stayed alive while waiting, and the drain took none of the box's bytes.
    EXPECT_GE(r.display.pumps, 25 + 7 * 2);
    EXPECT_EQ(r.link.Drained(), 0);
}

// --- supervisor mode ---------------------------------------------------------------------------

void Type(Rig& r, std::u32string_view keys) {
    for (char32_t key : keys) {
        r.upgrader.SupervisorKey(key);
    }
}

TEST(Supervisor, SendsTheWholeImageWithoutMachineCheck) {
    Rig r({}, U"k3Y#z9");
    r.upgrader.Start();
    Type(r, U"k3Y#z9");
    EXPECT_EQ(r.display.log, std::vector<std::string>{"1. Supervisor Mode"});
    EXPECT_EQ(r.upgrader.State().BlockCount, 25 + 64);
    EXPECT_EQ(r.display.sizeLabels.back(), "( 0 / 91136 )");
    r.RunTicks();

    EXPECT_TRUE(r.box.SupervisorGreeted());
    EXPECT_EQ(r.display.log,
              Joined({"1. Supervisor Mode", "2. Start Software Upgrade", "3. Start DownLoad"},
                     ClosingLines));
    EXPECT_EQ(r.box.ReceivedImage(), r.ExpectedImage(0));
    EXPECT_EQ(r.display.notices, std::vector<std::string>{"Software Upgrade OK !!!!"});

    // The count bytes, not "ok", follow the greeting, and go out before the two log lines.
    const auto& sent = r.link.Sent();
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 8),
              (std::vector<std::uint8_t>{0x1F, 'S', 'U', 'P', 'E', 'R', 89, 0}));
    EXPECT_EQ(r.display.sentWhenLogged[1], 8u);
}

TEST(Supervisor, AWrongKeyRestartsTheSequenceAndDoesNotBeginANewAttempt) {
    Rig r({}, U"abcdef");
    r.upgrader.Start();
    Type(r, U"aabcdef");  // the second 'a' breaks it and is not taken as a new start
    EXPECT_FALSE(r.upgrader.State().SupervisorMode);
    Type(r, U"abcdeF");  // case matters
    EXPECT_FALSE(r.upgrader.State().SupervisorMode);
    Type(r, U"abcdef");
    EXPECT_TRUE(r.upgrader.State().SupervisorMode);
    Type(r, U"abcdef");  // further typing changes nothing
    EXPECT_EQ(r.upgrader.State().BlockCount, 25 + 64);
    EXPECT_EQ(r.display.log, std::vector<std::string>{"1. Supervisor Mode"});
}

TEST(Supervisor, ASettingThatIsNotSixCharactersLongCannotBeEntered) {
    for (std::u32string setting : {U"", U"abcde", U"abcdefg"}) {
        Rig r({}, setting);
        r.upgrader.Start();
        Type(r, setting + setting);
        EXPECT_FALSE(r.upgrader.State().SupervisorMode) << setting.size();
    }
}

TEST(Supervisor, TheSequenceIsIgnoredOnceTheBoxHasAcknowledged) {
    Rig r({}, U"abcdef");
    r.display.onPump = [&] { Type(r, U"abcdef"); };
    r.RunUpgrade();
    EXPECT_FALSE(r.upgrader.State().SupervisorMode);
    EXPECT_EQ(r.display.log, Joined(MachineCheckLines, ClosingLines));
    EXPECT_EQ(r.display.download.back(), 100);
    EXPECT_EQ(r.display.sizeLabels.back(), "( 25600 / 25600 )");
}

}  // namespace
