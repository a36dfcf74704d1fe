#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "package/Package.h"
#include "package/PackageConstants.h"

namespace {

namespace fs = std::filesystem;
using package::PackageError;

// A fresh folder per test, removed with everything in it afterwards.
class PackageFolder : public testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("stb-package-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(serial++) + "-" + info->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path Write(const fs::path& name, const std::string& bytes) const {
        const fs::path file = dir_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << file;
        return file;
    }

    fs::path dir_;
};

std::string ErrorOf(const auto& action) {
    try {
        action();
    } catch (const PackageError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(PackageFolder, ReadDescriptorReadsTheFile) {
    // Long first and fifth lines: the text spans several reads, and the fifth is never needed.
    const fs::path file =
        Write(package::DescriptorFileName, "0a1B2c" + std::string(10000, 'y') +
                                               "\r\nSTB 7100 \r\n01.12\r\n02.05\r\n" +
                                               std::string(100000, 'z'));
    const package::Descriptor d = package::ReadDescriptor(file);
    EXPECT_EQ(d.Oui, (std::array<std::int32_t, 3>{10, 27, 44}));
    EXPECT_EQ(d.ModelName, "STB 7100 ");
    EXPECT_EQ(d.HwVersion, (std::array<std::int32_t, 2>{1, 12}));
    EXPECT_EQ(d.SwVersion, (std::array<std::int32_t, 2>{2, 5}));
}

TEST_F(PackageFolder, ReadDescriptorRaisesConversionErrors) {
    const fs::path file = Write(package::DescriptorFileName, "0A1B2C\nSTB\n01.12\n02.05\n");
    EXPECT_EQ(ErrorOf([&] { package::ReadDescriptor(file); }), "'' is not a valid integer value");
}

TEST_F(PackageFolder, ReadDescriptorNamesWhyTheFileCannotBeRead) {
    Write("plain", "0A1B2C\r\n");
    fs::create_directory(dir_ / "folder");
    const struct {
        fs::path file;
        std::string error;
    } cases[] = {
        {dir_ / package::DescriptorFileName, "File not found"},
        {dir_ / "missing" / package::DescriptorFileName, "File not found"},
        {dir_ / "plain" / package::DescriptorFileName, "File not found"},
        {dir_ / "folder", "File access denied"},
        {dir_ / std::string(300, 'n'), "Invalid filename"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf([&] { package::ReadDescriptor(c.file); }), c.error) << c.file;
    }
}

#if defined(__unix__)
// Lowers the open-file limit to the lowest free descriptor, so that the next open fails.
TEST_F(PackageFolder, ReadDescriptorNamesTooManyOpenFiles) {
    const fs::path file = Write(package::DescriptorFileName, "0A1B2C\r\nM\r\n01.12\r\n02.05\r\n");
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Nothing but the read runs under the limit: a sanitizer runtime checking the error object
    // may itself need to open a file.
    std::exception_ptr failure;
    try {
        package::ReadDescriptor(file);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failure) << "the file was read despite the limit";
    EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(failure); }), "Too many open files");
    // With the limit back the same file reads, so the refusal above came from the limit.
    EXPECT_EQ(package::ReadDescriptor(file).SwVersion, (std::array<std::int32_t, 2>{2, 5}));
}
#endif

TEST_F(PackageFolder, MeasureImageGivesLengthOrMinusOne) {
    EXPECT_EQ(package::MeasureImage(Write("rom.bin", std::string(65536 + 100, '\xA5'))), 65636);
    EXPECT_EQ(package::MeasureImage(Write("empty.bin", "")), 0);
    EXPECT_EQ(package::MeasureImage(dir_ / "missing.bin"), -1);
    fs::create_directory(dir_ / "folder.bin");
    EXPECT_EQ(package::MeasureImage(dir_ / "folder.bin"), -1);
}

// Start-up's path from file to count bytes for a 300 KiB image.
TEST_F(PackageFolder, ImageOf300KiBGives236Blocks) {
    const std::int64_t length =
        package::MeasureImage(Write(package::ImageFileName, std::string(300 * 1024, '\0')));
    ASSERT_EQ(length, 300 * 1024);
    EXPECT_NO_THROW(package::CheckImageLength(length));
    const package::Geometry g =
        package::DeriveGeometry(static_cast<std::int32_t>(length - package::HeadAreaSize));
    EXPECT_EQ(g.BlockCount, 236);
    EXPECT_EQ(g.ImageSize, 236 * 1024);
}

TEST(CheckImageLength, RefusesWhatCannotBeSent) {
    const struct {
        std::int64_t length;
        std::string error;  // empty: accepted
    } cases[] = {
        {-1, "Cannot open rom.bin: the file is missing, unreadable or in use by another program"},
        {0, "rom.bin holds nothing after its 64 KiB head area (0 bytes)"},
        {65536, "rom.bin holds nothing after its 64 KiB head area (65536 bytes)"},
        {65537, ""},
        {65535LL * 1024, ""},
        {65535LL * 1024 + 1,
         "rom.bin is too large: 67107841 bytes need more than 65535 blocks of 1024 bytes"},
        {5'000'000'000LL,
         "rom.bin is too large: 5000000000 bytes need more than 65535 blocks of 1024 bytes"},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] { package::CheckImageLength(c.length); });
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << "length " << c.length;
    }
}

}  // namespace
