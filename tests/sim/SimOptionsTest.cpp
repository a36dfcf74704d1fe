/*
 * Checks that ParseSimOptions turns command-line arguments into the box's configuration and the
 * program's own settings, and that it refuses arguments it cannot follow by throwing
 * SimUsageError. The first test runs a table of argument lists, each paired with a check on the
 * parsed SimOptions. The second lists arguments that must throw. Both loop over their table and
 * print each case's arguments, so a failure names the arguments that caused it.
 */
#include "sim/SimOptions.h"

#include <gtest/gtest.h>

#include <functional>

using sim::ParseSimOptions;
using sim::SimOptions;
using sim::SimUsageError;

TEST(SimOptions, ArgumentsShapeTheBox) {
    // Each case pairs its arguments with a lambda that checks only the fields those arguments
    // touch, so one table holds unrelated checks.
    struct Case {
        std::vector<std::string> args;
        std::function<void(const SimOptions&)> check;
    };
    const Case cases[] = {
        {{},
         [](const SimOptions& o) {
             EXPECT_EQ(o.Box.LineBaud, 115200);
             // Millisecond options are kept in microseconds: 20'000 is a 20 ms flash step, just as
             // --flash-step-ms 7 below gives 7'000.
             EXPECT_EQ(o.Box.FlashStepTime, 20'000);
             EXPECT_TRUE(o.Device.empty());
             EXPECT_FALSE(o.Once);
             EXPECT_EQ(o.AdapterTimer, 0);
             EXPECT_EQ(o.Lines, 0);
         }},
        {{"--lines", "64", "--adapter-latency-ms=1"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.Lines, 64);
             // Both "--name value" and "--name=value" are accepted, and 1 ms of adapter latency
             // becomes 1'000 µs.
             EXPECT_EQ(o.AdapterTimer, 1'000);
         }},
        {{"--adapter-latency-ms", "16"},
         [](const SimOptions& o) { EXPECT_EQ(o.AdapterTimer, 16'000); }},
        {{"--fast"},
         [](const SimOptions& o) {
             // The pace set by --fast: an instant line, a 100 µs reply delay and a 1 ms flash
             // step.
             EXPECT_EQ(o.Box.LineBaud, 0);
             EXPECT_EQ(o.Box.ReplyDelay, 100);
             EXPECT_EQ(o.Box.FlashStepTime, 1'000);
         }},
        // An explicit time wins over the pace, whichever comes first.
        {{"--flash-step-ms", "7", "--fast", "--reply-delay-ms=250"},
         [](const SimOptions& o) {
             // The flash step is given before --fast and the reply delay after it, and both still
             // win over the pace, so argument order does not matter.
             EXPECT_EQ(o.Box.FlashStepTime, 7'000);
             EXPECT_EQ(o.Box.ReplyDelay, 250'000);
         }},
        {{"--oui", "F0007f", "--model", "STB 9", "--hw-version=2.10", "--sw-version", "1.05"},
         [](const SimOptions& o) {
             // Six hex digits in either case make the three OUI bytes.
             EXPECT_EQ(o.Box.Identity.Oui, (std::array<std::uint8_t, 3>{0xF0, 0x00, 0x7F}));
             EXPECT_EQ(o.Box.Identity.Model, "STB 9");
             // Versions are decimal "major.minor", so "2.10" is 2 and 10, and "1.05" gives a minor
             // of 5.
             EXPECT_EQ(o.Box.Identity.HwMajor, 2);
             EXPECT_EQ(o.Box.Identity.HwMinor, 10);
             EXPECT_EQ(o.Box.Identity.SwMajor, 1);
             EXPECT_EQ(o.Box.Identity.SwMinor, 5);
         }},
        {{"--error-replies", "5:2", "--error-replies", "0:1", "--flash-error", "2", "--flash-error",
          "4", "--silent-from-block", "30", "--silent-from-frame", "31", "--wrong-sync", "3",
          "--flash-silent-from", "9", "--ignore-greetings", "2"},
         [](const SimOptions& o) {
             // Repeated --error-replies accumulate: "5:2" maps 5 to 2, and the map's order hides
             // the order of the arguments.
             EXPECT_EQ(o.Box.ErrorReplies, (std::map<int, int>{{0, 1}, {5, 2}}));
             EXPECT_EQ(o.Box.FlashErrorSteps, (std::set<int>{2, 4}));
             EXPECT_EQ(o.Box.SilentFromBlock, 30);
             EXPECT_EQ(o.Box.SilentFromFrame, 31);
             EXPECT_EQ(o.Box.WrongSyncDigit, 3);
             EXPECT_EQ(o.Box.FlashSilentFromStep, 9);
             EXPECT_EQ(o.Box.GreetingsIgnored, 2);
         }},
        {{"--bad-ram", "--bad-flash-image", "--shift-reports", "--no-supervisor", "--once",
          "--device", "/dev/ttyUSB0", "--save-image", "got.bin"},
         [](const SimOptions& o) {
             EXPECT_TRUE(o.Box.BadRamImage);
             EXPECT_TRUE(o.Box.BadFlashImage);
             EXPECT_TRUE(o.Box.ShiftReports);
             // --no-supervisor clears a flag that is otherwise set.
             EXPECT_FALSE(o.Box.AnswersSupervisor);
             EXPECT_TRUE(o.Once);
             EXPECT_EQ(o.Device, "/dev/ttyUSB0");
             EXPECT_EQ(o.SaveImage, "got.bin");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        c.check(ParseSimOptions(c.args));
    }
}

TEST(SimOptions, RefusesWhatItCannotFollow) {
    const std::vector<std::vector<std::string>> cases = {
        {"--oui", "12345"},
        {"--oui", "GG0000"},
        {"--sw-version", "1"},
        {"--sw-version", "1.256"},
        {"--hw-version", "x.1"},
        {"--error-replies", "5"},
        {"--error-replies", "5:"},
        {"--wrong-sync", "0"},
        {"--flash-step-ms", "-1"},
        {"--adapter-latency-ms", "0"},
        {"--adapter-latency-ms", "256"},
        {"--lines", "0"},
        {"--lines", "65"},
        // Its boxes are on pseudo-terminals of their own.
        {"--lines", "2", "--device", "/dev/ttyUSB0"},
        {"--model"},
        {"--fast=1"},
        {"--bogus"},
    };
    for (const auto& args : cases) {
        EXPECT_THROW(ParseSimOptions(args), SimUsageError) << ::testing::PrintToString(args);
    }
}
