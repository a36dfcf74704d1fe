// An upgrade from a library of several packages: the box's identity chooses its package, a box
// no package is made for is refused with nothing sent, and the supervisor mode is not offered.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "UpgradeRig.h"

namespace {

namespace fs = std::filesystem;
using rig::Rig;

void WriteFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Turns the rig's package folder into a library: "nlx1000" for the box's default model, with
// the rig's image, and "nlx2000" for another model, with another image.
std::vector<std::uint8_t> MakeLibrary(Rig& r) {
    const fs::path root = r.folder.Path();
    const std::string image(r.image.begin(), r.image.end());
    WriteFile(root / "nlx1000" / "install.inc", rig::DefaultDescriptor);
    WriteFile(root / "nlx1000" / "rom.bin", image);
    std::string other = support::PatternImage(image.size(), 3);
    WriteFile(root / "nlx2000" / "install.inc", "001A2B\r\nNLX-2000\r\n01.02\r\n01.06\r\n");
    WriteFile(root / "nlx2000" / "rom.bin", other);
    fs::remove(root / "install.inc");
    fs::remove(root / "rom.bin");
    // What the box gets of it: after its head area, padded with zeros to whole blocks.
    std::vector<std::uint8_t> sent(other.begin() + 65536, other.end());
    sent.resize((sent.size() + 1023) / 1024 * 1024, 0);
    return sent;
}

TEST(LibraryUpgrade, TheBoxChoosesItsPackageOrIsRefusedWithNothingSent) {
    struct Case {
        const char* model;
        const char* chosen;  // null: none is made for the box
    };
    for (const Case& c :
         {Case{"NLX-1000", "nlx1000"}, Case{"NLX-2000", "nlx2000"}, Case{"NLX-3000", nullptr}}) {
        SCOPED_TRACE(c.model);
        sim::BoxConfig config;
        config.Identity.Model = c.model;
        Rig r(config);
        const std::vector<std::uint8_t> other = MakeLibrary(r);
        r.RunUpgrade();

        const auto& log = r.display.log;
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[0], "Package library " + r.folder.Path().string() + ": 2 packages");
        if (c.chosen == nullptr) {
            EXPECT_EQ(r.display.notices.back(),
                      "No package is made for this STB: OUI 001A2B, model \"NLX-3000\", "
                      "hardware 01.02");
            EXPECT_EQ(r.box.FramesReceived(), 0);
            EXPECT_EQ(r.upgrader.Chosen(), nullptr);
            continue;
        }
        EXPECT_NE(std::find(log.begin(), log.end(), std::string("  - Package : ") + c.chosen),
                  log.end());
        EXPECT_EQ(r.display.notices.back(), "Software Upgrade OK !!!!");
        EXPECT_TRUE(r.box.ReceivedImage() ==
                    (std::string(c.chosen) == "nlx1000" ? r.ExpectedImage() : other));
    }
}

TEST(LibraryUpgrade, TheSupervisorModeIsNotOffered) {
    Rig r({}, U"qwerty");
    MakeLibrary(r);
    r.upgrader.Start();
    for (const char32_t key : std::u32string(U"qwerty")) {
        r.upgrader.SupervisorKey(key);
    }
    EXPECT_FALSE(r.upgrader.State().SupervisorMode);
    EXPECT_EQ(std::count(r.display.log.begin(), r.display.log.end(), "1. Supervisor Mode"), 0);
}

}  // namespace
