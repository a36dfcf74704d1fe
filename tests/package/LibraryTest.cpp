// A package library: which folders are packages, what refuses the library, and the choice of a
// package by what the box says it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/Library.h"
#include "package/PackageConstants.h"
#include "tests/support/PackageFiles.h"
#include "tests/support/PackageFolder.h"

namespace {

namespace fs = std::filesystem;

// A head area and three whole blocks, so every package written here reads as 3 blocks, which the
// tests check through Blocks.BlockCount and in the list line.
constexpr std::size_t ImageLength = package::HeadAreaSize + 3 * package::BlockSize;

// A four-line descriptor with CR LF ends, a fixed OUI 001A2B and software 01.06, so packages
// differ only by model and hardware; the default hardware "01.02" matches a box that reports
// hardware bytes {1, 2}.
std::string DescriptorFor(const std::string& model, const std::string& hardware = "01.02") {
    return "001A2B\r\n" + model + "\r\n" + hardware + "\r\n01.06\r\n";
}

// Creates the parent folders first, so a package can be written into a folder that does not exist
// yet; binary mode keeps the CR LF line ends as written.
void WriteFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The seed is passed to PatternImage; the test of a changed image relies on images made with seeds
// 2 and 9 being told apart.
void WritePackage(const fs::path& folder, const std::string& descriptor, int seed = 0) {
    WriteFile(folder / package::DescriptorFileName, descriptor);
    WriteFile(folder / package::ImageFileName, support::PatternImage(ImageLength, seed));
}

// Returns the Text() of the PackageError that ReadLibrary throws, or "(read)" when the library was
// read, so a case that should be refused fails with a readable value.
std::string Refusal(const fs::path& folder) {
    try {
        package::ReadLibrary(folder);
    } catch (const package::PackageError& error) {
        return error.Text();
    }
    return "(read)";
}

// A folder holding the package files itself is one package: IsLibrary and ChoosesByBox are false,
// and the package in "older" below it is not read, so there is exactly one.
TEST(Library, AFolderThatHoldsInstallIncIsALibraryOfOne) {
    support::TempFolder folder;
    WritePackage(folder.Path(), DescriptorFor("NLX-1000"));
    // A package of its own below it is not looked at.
    WritePackage(folder.Path() / "older", DescriptorFor("NLX-1000"));

    const package::Library library = package::ReadLibrary(folder.Path());
    EXPECT_FALSE(library.IsLibrary);
    ASSERT_EQ(library.Packages.size(), 1u);
    EXPECT_EQ(library.Packages[0].Folder, folder.Path());
    EXPECT_FALSE(library.ChoosesByBox());
    EXPECT_EQ(library.Packages[0].Blocks.BlockCount, 3);
}

// Packages come out ordered by folder name (a-1000 before b-2000, though b was written first);
// subfolders without a package directly in them, including "deeper" whose package sits two levels
// down, go to PassedOver, and the plain file install.txt is in neither list.
TEST(Library, SubfoldersArePackagesOneLevelDownAndTheOthersArePassedOver) {
    support::TempFolder folder;
    WritePackage(folder.Path() / "b-2000", DescriptorFor("NLX-2000"), 2);
    WritePackage(folder.Path() / "a-1000", DescriptorFor("NLX-1000"), 1);
    WriteFile(folder.Path() / "notes" / "readme.txt", "not a package");
    WritePackage(folder.Path() / "deeper" / "c-3000", DescriptorFor("NLX-3000"));
    WriteFile(folder.Path() / "install.txt", "a file, not a folder");

    const package::Library library = package::ReadLibrary(folder.Path());
    EXPECT_TRUE(library.IsLibrary);
    ASSERT_EQ(library.Packages.size(), 2u);
    EXPECT_EQ(library.Packages[0].Name, "a-1000");
    EXPECT_EQ(library.Packages[1].Name, "b-2000");
    // PassedOver holds folder names, not paths, in name order.
    EXPECT_EQ(library.PassedOver, (std::vector<std::string>{"deeper", "notes"}));
    EXPECT_TRUE(library.ChoosesByBox());
    // The list line: two-space indent, folder name, OUI as hexadecimal, model in quotes, both
    // versions as written in the descriptor and the block count.
    EXPECT_EQ(package::ListLine(library.Packages[1]),
              "  b-2000: OUI 001A2B, model \"NLX-2000\", hardware 01.02, software 01.06, 3 blocks");
}

// Each case writes a sound package "a" and a faulty package "b"; the refusal must hold b's full
// path followed directly by the case's text.
TEST(Library, ABrokenPackageOrTwoForOneBoxRefuseTheLibraryNamingTheFolders) {
    struct Case {
        const char* name;
        std::string second;  // the descriptor of package "b"; empty: no rom.bin for it
        bool image;
        std::string refusal;  // after the folder of package "b"
    };
    const std::vector<Case> cases = {
        {"bad version", "001A2B\r\nNLX-2000\r\n01.02\r\nAB.06\r\n", true,
         ": 'AB' is not a valid integer value"},
        {"no image", DescriptorFor("NLX-2000"), false, ": Cannot open rom.bin"},
        {"same box", DescriptorFor("NLX-1000"), true,
         " are both made for OUI 001A2B, model \"NLX-1000\", hardware 01.02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder folder;
        WritePackage(folder.Path() / "a", DescriptorFor("NLX-1000"));
        // Without the image flag only the descriptor is written, so "b" has no rom.bin.
        if (c.image) {
            WritePackage(folder.Path() / "b", c.second);
        } else {
            WriteFile(folder.Path() / "b" / package::DescriptorFileName, c.second);
        }
        const std::string refusal = Refusal(folder.Path());
        const std::string b = (folder.Path() / "b").string();
        EXPECT_NE(refusal.find(b + c.refusal), std::string::npos) << refusal;
        // Two packages for one box are refused naming both folders, "a" before "b".
        if (std::string(c.name) == "same box") {
            EXPECT_NE(refusal.find((folder.Path() / "a").string() + " and " + b), std::string::npos)
                << "both folders are named: " << refusal;
        }
    }
}

// Packages "a" and "b" share a model and differ only in hardware, "c" differs in model; Choose
// must match OUI, model and hardware together.
TEST(Library, TheBoxsOuiModelAndHardwareChooseThePackage) {
    support::TempFolder folder;
    WritePackage(folder.Path() / "a", DescriptorFor("NLX-1000"), 1);
    WritePackage(folder.Path() / "b", DescriptorFor("NLX-1000", "02.00"), 2);
    WritePackage(folder.Path() / "c", DescriptorFor("NLX-2000"), 3);
    const package::Library library = package::ReadLibrary(folder.Path());

    struct Case {
        std::array<std::uint8_t, 3> oui;
        std::string model;
        std::array<std::uint8_t, 2> hardware;
        const char* chosen;  // null: none
    };
    // The last three cases choose nothing: an OUI differing only in its last byte, model NLX-2000
    // with hardware 2.0 where "c" has 1.2, and a model with a trailing blank, which shows the
    // model is compared whole.
    const std::vector<Case> cases = {
        {{0x00, 0x1A, 0x2B}, "NLX-1000", {1, 2}, "a"},
        {{0x00, 0x1A, 0x2B}, "NLX-1000", {2, 0}, "b"},
        {{0x00, 0x1A, 0x2B}, "NLX-2000", {1, 2}, "c"},
        {{0x00, 0x1A, 0x2C}, "NLX-1000", {1, 2}, nullptr},
        {{0x00, 0x1A, 0x2B}, "NLX-2000", {2, 0}, nullptr},
        {{0x00, 0x1A, 0x2B}, "NLX-100 ", {1, 2}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.hardware[0]));
        const package::LibraryPackage* chosen = library.Choose(c.oui, c.model, c.hardware);
        if (c.chosen == nullptr) {
            // The streamed message is evaluated only when the check fails, so chosen is
            // dereferenced only when it is not null.
            EXPECT_EQ(chosen, nullptr) << chosen->Name;
        } else {
            // ASSERT stops this case before chosen->Name is read through a null pointer.
            ASSERT_NE(chosen, nullptr);
            EXPECT_EQ(chosen->Name, c.chosen);
        }
    }
}

// After the library is read, b's rom.bin is rewritten with seed 9; the image held for "b" must
// still be the seed-2 pattern, so ReadLibrary keeps the bytes in memory.
TEST(Library, AnImageChangedAfterItWasReadChangesNothingHeld) {
    support::TempFolder folder;
    WritePackage(folder.Path() / "a", DescriptorFor("NLX-1000"), 1);
    WritePackage(folder.Path() / "b", DescriptorFor("NLX-2000"), 2);
    const package::Library library = package::ReadLibrary(folder.Path());
    WriteFile(folder.Path() / "b" / package::ImageFileName, support::PatternImage(ImageLength, 9));

    const std::string held(library.Packages[1].Image.begin(), library.Packages[1].Image.end());
    // A plain truth check keeps two images of several KiB out of the failure message.
    EXPECT_TRUE(held == support::PatternImage(ImageLength, 2));
}

}  // namespace
