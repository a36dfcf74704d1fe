#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#if defined(__unix__)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>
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
#ifndef _WIN32
        // Windows reports a name too long for its paths as a file that is not there.
        {dir_ / std::string(300, 'n'), "Invalid filename"},
#endif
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

// The descriptor is four short lines: a file without line ends costs no more than the limit, and
// the text past it is never read (here it would make the versions convert).
TEST_F(PackageFolder, ReadDescriptorReadsNoMoreThanItsLimit) {
    const std::string fourLines = "\r\nM\r\n01.12\r\n02.05\r\n";
    const std::size_t limit = package::DescriptorReadLimit;
    const fs::path within =
        Write("within.inc", std::string(limit - fourLines.size(), 'A') + fourLines);
    EXPECT_EQ(package::ReadDescriptor(within).SwVersion, (std::array<std::int32_t, 2>{2, 5}));
    const fs::path beyond = Write("beyond.inc", std::string(limit, 'A') + fourLines);
    EXPECT_EQ(ErrorOf([&] { package::ReadDescriptor(beyond); }), "'' is not a valid integer value");
}

#if defined(__unix__)
// What is not a regular file is refused for what it is, at once: a named pipe without a writer
// would hold the open for ever, /dev/zero would feed the read without end. A folder keeps the
// runtime's word for a file that cannot be read.
TEST_F(PackageFolder, PackageFilesThatAreNotRegularFilesAreRefusedAtOnce) {
    const fs::path pipe = dir_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero");
    fs::create_directory(dir_ / "folder");
    // A socket file: bound, then its listener closed, as one left behind by a crashed program.
    const fs::path socketFile = dir_ / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketFile.native().size(), sizeof(address.sun_path));
    socketFile.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(listener);

    const struct {
        const char* name;
        std::string descriptorError;
        std::string imageError;
    } cases[] = {
        {"pipe", "pipe is not a regular file: it is a named pipe",
         "rom.bin is not a regular file: it is a named pipe"},
        {"zero", "zero is not a regular file: it is a device",
         "rom.bin is not a regular file: it is a device"},
        {"socket", "socket is not a regular file: it is a socket",
         "rom.bin is not a regular file: it is a socket"},
        {"folder", "File access denied",
         "Cannot open rom.bin: the file is missing, unreadable or in use by another program"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir_ / c.name;
        EXPECT_EQ(ErrorOf([&] { package::ReadDescriptor(file); }), c.descriptorError) << c.name;
        EXPECT_EQ(ErrorOf([&] { package::ReadImage(file); }), c.imageError) << c.name;
        EXPECT_EQ(ErrorOf([&] { package::MeasureImage(file); }),
                  c.imageError.starts_with("Cannot") ? "(no error)" : c.imageError)
            << c.name;
    }
}
#endif

TEST_F(PackageFolder, ReadImageHoldsTheWholeFile) {
    std::string bytes(65536 + 3 * 1024 + 7, '\0');
    std::mt19937 random(7);
    for (char& b : bytes) {
        b = static_cast<char>(random());
    }
    const std::vector<std::uint8_t> image =
        package::ReadImage(Write(package::ImageFileName, bytes));
    ASSERT_EQ(image.size(), bytes.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin(), [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
    }));
}

// The length is judged before a byte is read: a file too large for the count bytes (here one of
// holes only) is refused without being read into memory.
TEST_F(PackageFolder, ReadImageRefusesByLengthBeforeReading) {
    const fs::path file = Write(package::ImageFileName, "");
    const struct {
        std::uintmax_t length;
        std::string error;
    } cases[] = {
        {0, "rom.bin holds nothing after its 64 KiB head area (0 bytes)"},
        {65536, "rom.bin holds nothing after its 64 KiB head area (65536 bytes)"},
        {5'000'000'000ULL,
         "rom.bin is too large: 5000000000 bytes need more than 65535 blocks of 1024 bytes in the "
         "supervisor mode, which sends the head area too"},
    };
    for (const auto& c : cases) {
        fs::resize_file(file, c.length);
        EXPECT_EQ(ErrorOf([&] { package::ReadImage(file); }), c.error);
    }
    EXPECT_EQ(ErrorOf([&] { package::ReadImage(dir_ / "missing.bin"); }),
              "Cannot open rom.bin: the file is missing, unreadable or in use by another program");
}

#if defined(__unix__)
// rom.bin cut short and grown back while it is read, over and over, as a copy in progress or a
// technician's truncate would: every image that ReadImage hands out is a whole state of the file
// with the length it has, never the long length with a short file's end (zeros) in it.
TEST_F(PackageFolder, ReadImageNeverMixesTwoStatesOfTheFile) {
    constexpr std::size_t Long = 65536 + 8 * 1024 * 1024;
    constexpr std::size_t Short = 65536 + 30 * 1024;
    std::string bytes(Long, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(1 + i % 251);  // never zero
    }
    const fs::path file = Write(package::ImageFileName, bytes);
    const int writer = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done) {
            (void)::ftruncate(writer, Short);
            (void)::pwrite(writer, bytes.data() + Short, Long - Short, Short);
        }
    });
    int whole = 0;
    int refused = 0;
    for (int run = 0; run < 100; ++run) {
        try {
            const std::vector<std::uint8_t> image = package::ReadImage(file);
            ++whole;
            const bool fileState =
                image.size() >= Short && image.size() <= Long &&
                std::equal(image.begin(), image.end(), bytes.begin(), [](std::uint8_t a, char b) {
                    return a == static_cast<std::uint8_t>(b);
                });
            EXPECT_TRUE(fileState) << "run " << run << ": an image of " << image.size()
                                   << " bytes that the file never held";
            if (!fileState) {
                break;
            }
        } catch (const PackageError& e) {
            ++refused;
            EXPECT_TRUE(
                std::string_view(e.what()).starts_with("rom.bin changed while it was read: "))
                << e.what();
        }
    }
    done = true;
    changer.join();
    ::close(writer);
    std::cout << "whole images " << whole << ", refused " << refused << "\n";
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
         "rom.bin is too large: 67107841 bytes need more than 65535 blocks of 1024 bytes in the "
         "supervisor mode, which sends the head area too"},
        // 65535 blocks after the head area: a normal upgrade could send them, the supervisor
        // mode could not count them.
        {65536 + 65535LL * 1024,
         "rom.bin is too large: 67173376 bytes need more than 65535 blocks of 1024 bytes in the "
         "supervisor mode, which sends the head area too"},
        {5'000'000'000LL,
         "rom.bin is too large: 5000000000 bytes need more than 65535 blocks of 1024 bytes in the "
         "supervisor mode, which sends the head area too"},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] { package::CheckImageLength(c.length); });
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << "length " << c.length;
    }
}

}  // namespace
