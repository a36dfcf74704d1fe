// Start-up and the greeting tick against the box model on a virtual clock.

#include <gtest/gtest.h>

#include "UpgradeRig.h"
#include "package/Package.h"

namespace {

using rig::Rig;

std::string Greeting(std::string_view word) {
    return std::string(1, '\x1F') + std::string(word);
}

std::string SentText(const Rig& r) {
    return std::string(r.link.Sent().begin(), r.link.Sent().end());
}

TEST(StartUp, SetsTheSizeLabelAndStartsTheTickWithoutLogging) {
    Rig r;
    r.upgrader.Start();
    EXPECT_EQ(r.timer.interval, 1000);
    EXPECT_EQ(r.display.sizeLabels, std::vector<std::string>{"( 0 / 25600 )"});
    EXPECT_EQ(r.upgrader.State().BlockCount, 25);
    EXPECT_EQ(r.upgrader.State().ModelName, "NLX-1000");
    EXPECT_TRUE(r.display.log.empty());
    EXPECT_TRUE(r.display.notices.empty());
    EXPECT_TRUE(r.link.Sent().empty());
}

TEST(Greeting, GreetsOnceASecondUntilTheBoxAcknowledgesThenStopsForGood) {
    sim::BoxConfig config;
    config.GreetingsIgnored = 3;
    // Stop at the acknowledgement: a refusal keeps the rest of the run out of the picture.
    config.Identity.Oui = {1, 2, 3};
    Rig r(config);
    r.upgrader.Start();
    const int ticks = r.RunTicks();

    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(r.box.Greetings(), 4);
    EXPECT_EQ(r.timer.interval, 0);
    EXPECT_EQ(SentText(r),
              Greeting("PC___") + Greeting("PC___") + Greeting("PC___") + Greeting("PC___"));
    ASSERT_FALSE(r.display.log.empty());
    EXPECT_EQ(r.display.log.front(), "1. Check Machine");
    EXPECT_TRUE(r.display.log.size() == 2 && r.display.log[1] == "  - Invalid OUI !!");
}

// Whether one tick takes the box's answer for an acknowledgement.
struct AckCase {
    const char* name;
    std::string answer;
    bool acknowledged;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class Acknowledgement : public testing::TestWithParam<AckCase> {};

TEST_P(Acknowledgement, IsJudgedOnItsFirstByteAndLastThree) {
    sim::BoxConfig config;
    config.Acknowledgement = GetParam().answer;
    // An identity the package refuses at once, so an accepted answer ends the run right there.
    config.Identity.Oui = {0xEE, 0xEE, 0xEE};
    Rig r(config);
    r.upgrader.Start();
    r.RunTicks(3);

    EXPECT_EQ(r.timer.interval, GetParam().acknowledged ? 0 : 1000);
    EXPECT_EQ(!r.display.log.empty(), GetParam().acknowledged);
    EXPECT_EQ(r.box.Greetings(), GetParam().acknowledged ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(Answers, Acknowledgement,
                         testing::Values(AckCase{"CrLfAck", "\r\nACK", true},
                                         AckCase{"AnyTwoBytes", "xyACK", true},
                                         // Bytes 4 and 5 come from the identity record, not "ACK".
                                         AckCase{"AckAlone", "ACK", false},
                                         AckCase{"ZeroFirstByte", std::string("\0\nACK", 5), false},
                                         AckCase{"LowerCase", "\r\nack", false},
                                         AckCase{"Nothing", "", false}),
                         [](const auto& info) { return info.param.name; });

TEST(Greeting, BareAckWithNothingAfterItRepeatsItsLastByte) {
    // A supervisor greeting is answered without an identity record, so nothing follows "ACK".
    sim::BoxConfig config;
    config.Acknowledgement = "ACK";
    Rig r(config, U"qwerty");
    r.upgrader.Start();
    for (char32_t key : std::u32string(U"qwerty")) {
        r.upgrader.SupervisorKey(key);
    }
    r.RunTicks(2);
    EXPECT_EQ(r.timer.interval, 1000);
    EXPECT_EQ(r.display.log, std::vector<std::string>{"1. Supervisor Mode"});
}

TEST(Greeting, WithoutAPortTheTickGoesOnQuietly) {
    Rig r({}, U"", /*deviceOpens=*/false);
    r.upgrader.Start();
    EXPECT_EQ(r.display.notices,
              std::vector<std::string>{"Error: could not connect.  Check COM port settings"});
    EXPECT_EQ(r.display.sizeLabels, std::vector<std::string>{"( 0 / 25600 )"});

    EXPECT_EQ(r.RunTicks(10), 10);
    EXPECT_EQ(r.timer.interval, 1000);
    EXPECT_TRUE(r.display.log.empty());
    EXPECT_EQ(r.display.notices.size(), 1u);
    EXPECT_EQ(r.box.Greetings(), 0);
    EXPECT_EQ(r.link.TimeInReceives(), 0);
}

TEST(Greeting, StartUpThatFailedAtTheDescriptorNeverGreets) {
    Rig r;
    std::filesystem::remove(r.folder.Path() / "install.inc");
    EXPECT_THROW(
        {
            try {
                r.upgrader.Start();
            } catch (const package::PackageError& error) {
                EXPECT_STREQ(error.what(), "File not found");
                throw;
            }
        },
        package::PackageError);
    EXPECT_EQ(r.timer.interval, 0);
    EXPECT_EQ(r.RunTicks(), 0);
    EXPECT_TRUE(r.link.Sent().empty());
    EXPECT_TRUE(r.display.sizeLabels.empty());
}

TEST(Greeting, RefusedImageStopsStartUpBeforeAnyGreeting) {
    Rig r;
    r.SetImage(rig::PatternImage(65536));
    EXPECT_THROW(r.upgrader.Start(), package::PackageError);
    EXPECT_EQ(r.timer.interval, 0);
    EXPECT_TRUE(r.link.Sent().empty());
}

TEST(Greeting, BytesLeftBetweenTicksAreDrainedBeforeTheNextGreeting) {
    // The first answer starts with a zero byte and ends the tick at once; the rest of it must
    // not be read as the start of the next tick's answer.
    sim::BoxConfig config;
    config.Acknowledgement = std::string("\0\nACK", 5);
    Rig r(config);
    r.upgrader.Start();
    r.RunTicks(2);
    // The tick read one byte; the other four and the 17-byte identity record went to the drain.
    EXPECT_EQ(r.link.Drained(), 4 + 17);
    EXPECT_EQ(r.box.Greetings(), 2);
    EXPECT_EQ(r.timer.interval, 1000);
}

TEST(Greeting, CompletingTheSupervisorSequenceSwitchesTheNextGreeting) {
    Rig r({}, U"Sv-1x!");
    r.upgrader.Start();
    for (char32_t key : std::u32string(U"Sv-1x!")) {
        r.upgrader.SupervisorKey(key);
    }
    r.link.RunEventLoop(1'000'000);
    r.upgrader.GreetingTick();
    EXPECT_EQ(SentText(r).substr(0, 6), Greeting("SUPER"));
    EXPECT_TRUE(r.box.SupervisorGreeted());
}

}  // namespace
