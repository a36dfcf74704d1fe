// The box model's side of the conversation: its greeting and identity, and the transfer of
// the blocks with their checksums, resends and sync digits, and its reports after them.

#include "sim/BoxModel.h"

#include <gtest/gtest.h>

#include "BoxScript.h"
#include "ToolScript.h"

using namespace simtest;
using namespace std::string_literals;
using sim::BoxConfig;
using sim::BoxModel;
using Phase = sim::BoxModel::Phase;

// A case is answered only once the box has seen 0x1F followed by "PC___" with nothing between; a
// 0x1F in the middle of a partial greeting starts the match again. In the last case, "X" breaks
// the greeting and the trailing 0x1F starts one that never finishes, so the box stays in Greeting.
TEST(BoxGreeting, AnswersOnlyAWholeGreeting) {
    struct Case {
        std::string input;
        bool answered;
    };
    const Case cases[] = {
        {"\x1FPC___", true},
        {"noise\x1F\x1FPC___", true},  // a stray 0x1F just before the greeting
        {"\x1FPC_\x1FPC___", true},    // a greeting cut short, then a whole one
        {"\x1FPC__", false},
        {"\x1Fpc___", false},  // case matters
        {"PC___", false},
        {"\x1FPC__X\x1F", false},
    };
    for (const auto& c : cases) {
        // A fresh box for each case, so a half-matched greeting from one input cannot carry into
        // the next.
        BoxModel box(Instant());
        Feed(box, ToBytes(c.input));
        const std::string answer = TakeAll(box);
        EXPECT_EQ(answer, c.answered ? "\r\nACK" + DefaultIdentity : "") << c.input;
        EXPECT_EQ(box.CurrentPhase(), c.answered ? Phase::Start : Phase::Greeting) << c.input;
    }
}

TEST(BoxGreeting, IdentityRecordCarriesTheBoxIdentity) {
    struct Case {
        std::string model;
        std::string sent;  // the 8 model bytes on the wire
    };
    const Case cases[] = {
        {"AB", "AB      "}, {"EXACTLY8", "EXACTLY8"}, {"TOOLONGMODEL", "TOOLONGM"}};
    for (const auto& c : cases) {
        BoxConfig config = Instant();
        config.Identity.Oui = {0xF0, 0x00, 0x7F};
        config.Identity.Gap = {0x12, 0x34};
        config.Identity.Model = c.model;
        config.Identity.HwMajor = 3;
        config.Identity.HwMinor = 0;
        config.Identity.SwMajor = 255;
        config.Identity.SwMinor = 123;
        BoxModel box(config);
        Feed(box, Greeting());
        // The record is the ack, 3 OUI bytes, 2 gap bytes, the model padded with spaces or cut to
        // 8 bytes, then HwMajor, HwMinor, SwMajor and SwMinor as one byte each (255 is 0xFF, 123
        // is 0x7B). The s suffix keeps the embedded 0x00 bytes in the string.
        EXPECT_EQ(TakeAll(box), "\r\nACK\xF0\x00\x7F\x12\x34"s + c.sent + "\x03\x00\xFF\x7B"s)
            << c.model;
    }
}

TEST(BoxGreeting, MissesTheFirstGreetingsWhileBooting) {
    // With GreetingsIgnored at 2, the first two greetings of any kind go unanswered. The third
    // gets the configured acknowledgement in place of "\r\nACK", and Greetings() counts all three.
    BoxConfig config = Instant();
    config.GreetingsIgnored = 2;
    config.Acknowledgement = "AB";
    BoxModel box(config);
    Feed(box, Greeting());
    Feed(box, Greeting("SUPER"));  // a supervisor greeting is missed just the same
    EXPECT_EQ(TakeAll(box), "");
    EXPECT_EQ(box.CurrentPhase(), Phase::Greeting);
    Feed(box, Greeting());
    EXPECT_EQ(TakeAll(box), "AB" + DefaultIdentity);
    EXPECT_EQ(box.Greetings(), 3);
}

TEST(BoxGreeting, SupervisorGreetingGetsNoIdentityAndNeedsNoStartWord) {
    BoxModel box(Instant());
    Feed(box, Greeting("SUPER"));
    // A supervisor greeting gets only the acknowledgement and skips the start word, so the next
    // bytes are the block count.
    EXPECT_EQ(TakeAll(box), "\r\nACK");
    EXPECT_TRUE(box.SupervisorGreeted());
    EXPECT_EQ(box.CurrentPhase(), Phase::Counts);

    Feed(box, {0x02, 0x01});
    // The count is two bytes, high byte first: 0x02 * 256 + 0x01 = 258.
    EXPECT_EQ(box.BlockCount(), 258);
    EXPECT_EQ(box.CurrentPhase(), Phase::Frames);
}

TEST(BoxGreeting, BoxWithoutSupervisorModeKeepsSilent) {
    BoxConfig config = Instant();
    config.AnswersSupervisor = false;
    BoxModel box(config);
    // With AnswersSupervisor off, a supervisor greeting is ignored without leaving the Greeting
    // phase, and a normal greeting after it is still answered.
    Feed(box, Greeting("SUPER"));
    EXPECT_EQ(TakeAll(box), "");
    EXPECT_EQ(box.CurrentPhase(), Phase::Greeting);
    Feed(box, Greeting());
    EXPECT_EQ(TakeAll(box), "\r\nACK" + DefaultIdentity);
}

TEST(BoxGreeting, WithoutTheStartWordTheBoxWaitsForTheNextGreeting) {
    BoxModel box(Instant());
    Feed(box, Greeting());
    TakeAll(box);
    // "o" is only half of the start word "ok". The 0x1F that follows sends the box back to
    // Greeting, and "PC___" then completes a second greeting.
    Feed(box, ToBytes("o"));
    Feed(box, {0x1F});  // the next run of a tool greets instead of going on
    EXPECT_EQ(box.CurrentPhase(), Phase::Greeting);
    Feed(box, ToBytes("PC___"));
    EXPECT_EQ(TakeAll(box), "\r\nACK" + DefaultIdentity);
    EXPECT_EQ(box.Greetings(), 2);

    Feed(box, ToBytes("ok"));
    Feed(box, Counts(3));
    EXPECT_EQ(box.BlockCount(), 3);
    EXPECT_EQ(box.CurrentPhase(), Phase::Frames);
}

TEST(BoxTransfer, BadChecksumIsRefusedUntilTheFrameComesAgainAfterA) {
    const Bytes image = Image(2);
    BoxModel box(Instant());
    StartUpgrade(box, 2);

    Bytes spoilt = Frame(image, 0);
    // The last byte of a frame carries its checksum, so raising it by one makes the frame fail the
    // check.
    spoilt.back() = static_cast<std::uint8_t>(spoilt.back() + 1);
    Feed(box, spoilt);
    EXPECT_EQ(TakeAll(box), "er.");
    EXPECT_TRUE(box.ReceivedImage().empty());

    Feed(box, ToBytes("A"));
    EXPECT_EQ(SendBlocks(box, image, 0, 2), (std::vector<std::string>{"OK.", "OK."}));
    EXPECT_EQ(box.ReceivedImage(), image);
    // The refused frame still counts in FramesReceived, so two blocks give three frames. One 'A'
    // gives one resend request.
    EXPECT_EQ(box.FramesReceived(), 3);
    EXPECT_EQ(box.ResendRequests(), 1);
    EXPECT_EQ(box.CurrentPhase(), Phase::Total);
}

// stb-sim hands the box all the bytes that BytesBeforeAnswer allows at once: the box must never
// answer a byte before the last of them.
TEST(BoxTransfer, AnswersOnlyWhereItSaidItMight) {
    const Bytes image = Image(12);
    BoxConfig config = Instant();
    // ErrorReplies[1] = 1 makes the first arrival of block 1 get "er.". The script therefore sends
    // 'A' and block 1 a second time, as a tool would.
    config.ErrorReplies[1] = 1;
    BoxModel box(config);

    Bytes script = Greeting();
    const Bytes start = ToBytes("ok");
    script.insert(script.end(), start.begin(), start.end());
    const Bytes counts = Counts(12);
    script.insert(script.end(), counts.begin(), counts.end());
    for (int block = 0; block < 12; ++block) {
        const Bytes frame = Frame(image, block);
        script.insert(script.end(), frame.begin(), frame.end());
        if (block == 1) {
            script.push_back('A');
            script.insert(script.end(), frame.begin(), frame.end());
        }
    }
    script.push_back(Total(image));

    int answers = 0;
    // Bytes go in one at a time. BytesBeforeAnswer is read before each byte, so any answer must
    // come right after a byte the box said was the last it needed.
    for (std::size_t i = 0; i < script.size(); ++i) {
        const std::int64_t allowed = box.BytesBeforeAnswer();
        if (i == Greeting().size() + start.size() + counts.size()) {
            // The box asks for the whole of the first frame before it can answer it.
            EXPECT_EQ(allowed, 1025);  // the first frame's first byte
        }
        Feed(box, {script[i]});
        if (box.PeekOutput()) {
            EXPECT_EQ(allowed, 1) << "byte " << i;
            ++answers;
            TakeAll(box);
        }
    }
    // Greeting, 12 frames and the error reply, the total.
    EXPECT_EQ(answers, 1 + 13 + 1);
    EXPECT_EQ(box.ReceivedImage(), image);
}

TEST(BoxTransfer, ErrorRepliesDoNotCountTowardsTheSyncDigit) {
    const Bytes image = Image(12);
    BoxConfig config = Instant();
    config.ErrorReplies = {{5, 2}};
    BoxModel box(config);
    StartUpgrade(box, 12);

    // Block 5 is refused twice and accepted on its third try. That makes 14 replies: 5, then 3 for
    // block 5, then 6 for blocks 6 to 11.
    std::vector<std::string> replies = SendBlocks(box, image, 0, 5);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            Feed(box, Bytes{'A'});
        }
        Feed(box, Frame(image, 5));
        replies.push_back(TakeAll(box));
    }
    const auto rest = SendBlocks(box, image, 6, 12);
    replies.insert(replies.end(), rest.begin(), rest.end());

    std::vector<std::string> expected(14, "OK.");
    expected[5] = expected[6] = "er.";
    // Index 12 holds block 10's reply. Only accepted frames count towards a sync digit, so the two
    // "er." replies do not move it.
    expected[12] = "OK.1";  // the eleventh accepted frame
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(box.FramesReceived(), 14);
    EXPECT_EQ(box.ResendRequests(), 2);
    EXPECT_EQ(box.ReceivedImage(), image);
}

TEST(BoxTransfer, StopsWhenTheFrameComesAgainWithoutA) {
    const Bytes image = Image(3);
    BoxConfig config = Instant();
    config.ErrorReplies = {{1, 1}};
    BoxModel box(config);
    StartUpgrade(box, 3);
    // Block 1 gets "er." here, and only block 0 is kept. Sending block 1 again without 'A' first
    // stops the box without a reply.
    SendBlocks(box, image, 0, 2);
    Feed(box, Frame(image, 1));
    EXPECT_EQ(TakeAll(box), "");
    EXPECT_EQ(box.CurrentPhase(), Phase::Stopped);
    EXPECT_EQ(box.ReceivedImage().size(), BlockSize);
}

TEST(BoxTransfer, SyncDigitsFollowEveryEleventhFrameAndOneCanBeWrong) {
    struct Case {
        int wrongDigit;
        std::string digits;  // the digits seen after blocks 11 and 22
    };
    // WrongSyncDigit picks the position of the digit to spoil, 1-based, and -1 spoils none. In
    // these cases the spoilt digit is one above the right one: "12" becomes "22" or "13".
    for (const Case& c : {Case{-1, "12"}, Case{2, "13"}, Case{1, "22"}}) {
        const Bytes image = Image(22);
        BoxConfig config = Instant();
        config.WrongSyncDigit = c.wrongDigit;
        BoxModel box(config);
        StartUpgrade(box, 22);
        std::string digits;
        for (const std::string& reply : SendBlocks(box, image, 0, 22)) {
            ASSERT_EQ(reply.substr(0, 3), "OK.");
            digits += reply.substr(3);
        }
        EXPECT_EQ(digits, c.digits) << c.wrongDigit;
    }
}

TEST(BoxTransfer, SyncDigitsWrapFromZeroToOne) {
    const Bytes image = Image(121);
    BoxModel box(Instant());
    // 121 blocks give eleven sync digits, one per eleven frames. They count 1 to 9, then 0, then
    // start again at 1.
    StartUpgrade(box, 121);
    std::string digits;
    for (const std::string& reply : SendBlocks(box, image, 0, 121)) {
        digits += reply.substr(3);
    }
    EXPECT_EQ(digits, "12345678901");
}

TEST(BoxTransfer, SilentBoxTakesTheFramesButAnswersNothing) {
    struct Step {
        int block;
        bool resend;  // 'A' goes first
        bool spoilt;  // wrong checksum: a silent box cannot ask for the frame again
    };
    struct Case {
        const char* name;
        void (*adjust)(BoxConfig&);
        std::vector<Step> steps;
        std::vector<std::string> replies;
    };
    // SilentFromBlock counts blocks, but SilentFromFrame counts every frame, the refused one
    // included. So in the second case, the resent block 1 is already frame 2 and gets no reply.
    const Case cases[] = {
        {"from block 2",
         [](BoxConfig& c) { c.SilentFromBlock = 2; },
         {{0, false, false}, {1, false, false}, {2, false, false}, {3, false, true}},
         {"OK.", "OK.", "", ""}},
        {"from frame 2, right after an error reply",
         [](BoxConfig& c) {
             c.ErrorReplies = {{1, 1}};
             c.SilentFromFrame = 2;
         },
         {{0, false, false},
          {1, false, false},
          {1, true, false},
          {2, false, false},
          {3, false, false}},
         {"OK.", "er.", "", "", ""}},
    };
    const Bytes image = Image(4);
    for (const Case& c : cases) {
        BoxConfig config = Instant();
        c.adjust(config);
        BoxModel box(config);
        StartUpgrade(box, 4);
        std::vector<std::string> replies;
        for (const Step& step : c.steps) {
            Bytes frame = Frame(image, step.block);
            if (step.spoilt) {
                frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0xFF);
            }
            if (step.resend) {
                Feed(box, Bytes{'A'});
            }
            Feed(box, frame);
            replies.push_back(TakeAll(box));
        }
        EXPECT_EQ(replies, c.replies) << c.name;
        // Only the checksum byte of the spoilt frame is changed, and the silent box stores the
        // frame anyway, so the image still matches.
        EXPECT_EQ(box.ReceivedImage(), image) << c.name;
        EXPECT_EQ(box.FramesReceived(), static_cast<int>(c.steps.size())) << c.name;

        Feed(box, {Total(image)});
        // A silent box takes the total checksum without reporting on it and stops.
        EXPECT_EQ(TakeAll(box), "") << c.name;
        EXPECT_EQ(box.CurrentPhase(), Phase::Stopped) << c.name;
    }
}

TEST(BoxReports, ReportsFollowTheTotalChecksum) {
    const std::string download = "\r\nCRC OK. : DownLoad";
    const std::string ram = "\r\n\r\nCRC OK. : Ram Image";
    const std::string flashLead = "\r\n\r\n";
    const std::string flashImage = "\r\n\rCRC OK. : Flash image";
    struct Case {
        const char* name;
        void (*adjust)(BoxConfig&);
        bool rightTotal;
        std::string reports;
        Phase end;
    };
    // A wrong total ends the run after the DownLoad report, and a bad RAM image ends it after the
    // RAM report. A flash step error shows '!' in place of its '@' but still reaches Done. A flash
    // step that falls silent stops at the markers sent before it. Shifted reports lose the first
    // 'C' of "CRC" and end with a space.
    const Case cases[] = {
        {"good", [](BoxConfig&) {}, true, download + ram + flashLead + "@@@" + flashImage,
         Phase::Done},
        {"wrong total", [](BoxConfig&) {}, false, "\r\nCRC ER. : DownLoad", Phase::Stopped},
        {"bad RAM image", [](BoxConfig& c) { c.BadRamImage = true; }, true,
         download + "\r\n\r\nCRC ER. : Ram Image", Phase::Stopped},
        {"flash error", [](BoxConfig& c) { c.FlashErrorSteps = {2}; }, true,
         download + ram + flashLead + "@!@" + flashImage, Phase::Done},
        {"flash silent from step 2", [](BoxConfig& c) { c.FlashSilentFromStep = 2; }, true,
         download + ram + flashLead + "@", Phase::Stopped},
        {"flash silent from step 1", [](BoxConfig& c) { c.FlashSilentFromStep = 1; }, true,
         download + ram + flashLead, Phase::Stopped},
        {"bad flash image", [](BoxConfig& c) { c.BadFlashImage = true; }, true,
         download + ram + flashLead + "@@@" + "\r\n\rCRC ER. : Flash image", Phase::Done},
        {"shifted", [](BoxConfig& c) { c.ShiftReports = true; }, true,
         "\r\nRC OK. : DownLoad \r\n\r\nRC OK. : Ram Image \r\n\r\n@@@\r\n\rRC OK. : Flash image ",
         Phase::Done},
    };
    const Bytes image = Image(9);  // three flash steps
    for (const Case& c : cases) {
        BoxConfig config = Instant();
        c.adjust(config);
        BoxModel box(config);
        StartUpgrade(box, 9);
        SendBlocks(box, image, 0, 9);
        const std::uint8_t total = Total(image);
        // The wrong total is one above the right one, wrapping within a byte.
        Feed(box, {c.rightTotal ? total : static_cast<std::uint8_t>(total + 1)});
        EXPECT_EQ(box.TotalChecksumMatched(), c.rightTotal) << c.name;
        // The box reaches Reporting as soon as the total arrives. It reaches the end phase only
        // once its queued reports have been taken.
        EXPECT_EQ(box.CurrentPhase(), Phase::Reporting) << c.name;
        EXPECT_EQ(TakeAll(box), c.reports) << c.name;
        EXPECT_EQ(box.CurrentPhase(), c.end) << c.name;
    }
}

TEST(BoxReports, OneFlashMarkerPerFourBlocks) {
    // There is one marker for each four blocks or part of four, so 5 and 8 blocks both give 2.
    // With 0 blocks there are no markers, but the three reports still come.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}};
    for (const auto& [blocks, markers] : cases) {
        const Bytes image = Image(blocks);
        BoxModel box(Instant());
        StartUpgrade(box, blocks);
        // A count of zero leads straight from the counts to the total checksum, with no frames.
        EXPECT_EQ(box.CurrentPhase(), blocks == 0 ? Phase::Total : Phase::Frames);
        SendBlocks(box, image, 0, blocks);
        Feed(box, {Total(image)});
        const std::string reports = TakeAll(box);
        EXPECT_EQ(reports, "\r\nCRC OK. : DownLoad\r\n\r\nCRC OK. : Ram Image\r\n\r\n" +
                               std::string(static_cast<std::size_t>(markers), '@') +
                               "\r\n\rCRC OK. : Flash image")
            << blocks;
        EXPECT_EQ(box.CurrentPhase(), Phase::Done) << blocks;
    }
}
