// The stb-sim program in real time, over its pseudo-terminal, with the test as the downloader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "ToolScript.h"
#include "tests/support/StbSim.h"

using namespace simtest;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds with plenty of room: the box answers within a millisecond or two.
constexpr auto AnswerBound = 2s;
constexpr auto ExitBound = 3s;

// Reads up to n bytes, for at most the given time.
std::string Read(int fd, std::size_t n, Clock::duration limit) {
    // The deadline is fixed once, so many partial reads together still wait no longer than the
    // limit.
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (got.size() < n) {
        // The time left is recomputed on each round. A poll that times out or fails loops back to
        // the check that ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[256];
        // Reading no more than is still wanted leaves the bytes of any later reply on the terminal
        // for the next Read.
        const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        // End of file or an error ends the wait early, and the short result then fails the
        // caller's comparison.
        if (r <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

void Write(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        // A fatal assertion here returns only from Write, and the calling test carries on.
        ASSERT_GT(w, 0);
        done += static_cast<std::size_t>(w);
    }
}

// The downloader's end, as the downloader sets it: raw, so that every byte passes unchanged.
int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return fd;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    // cfmakeraw also turns off echo and line buffering, so a read returns bytes as they arrive
    // rather than waiting for a newline.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

// stb-sim with these options, its device named within the bound of an answer.
std::unique_ptr<support::StbSim> StartSim(const std::vector<std::string>& options) {
    // AnswerBound is also the wait for the program to name its device.
    return std::make_unique<support::StbSim>(STB_SIM_PROGRAM, options,
                                             support::ChildProcess::Setup{}, AnswerBound);
}

// The s suffix keeps the embedded zero bytes, which a plain literal would end at. The model field
// is eight bytes wide.
const std::string Answer = "\r\nACK\x00\x1A\x2B\x00\x00NLX-1000\x01\x02\x01\x05"s;

}  // namespace

TEST(StbSimProcess, AnswersAGreetingAndEndsOnSigterm) {
    const auto sim = StartSim({"--fast"});
    // rfind from position 0 tests that the path starts with "/dev/".
    ASSERT_EQ(sim->Device().rfind("/dev/", 0), 0u) << sim->Device();
    const int fd = OpenRaw(sim->Device());
    ASSERT_GE(fd, 0);

    Write(fd, Greeting());
    EXPECT_EQ(Read(fd, Answer.size(), AnswerBound), Answer);

    sim->Process().Signal(SIGTERM);
    const auto status = sim->Process().WaitFor(ExitBound);
    ASSERT_TRUE(status.has_value());
    // WIFEXITED requires a normal exit, not death by signal, so SIGTERM must be caught and end the
    // program with status 0.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    close(fd);
}

TEST(StbSimProcess, WholeUpgradeOnceSavesTheImage) {
    const std::string saved =
        ::testing::TempDir() + "stb-sim-image-" + std::to_string(getpid()) + ".bin";
    // The model "BOX-7" comes back padded with spaces to the field's eight bytes.
    const auto sim = StartSim({"--fast", "--once", "--save-image", saved, "--model", "BOX-7"});
    const int fd = OpenRaw(sim->Device());
    ASSERT_GE(fd, 0);

    Write(fd, Greeting());
    EXPECT_EQ(Read(fd, Answer.size(), AnswerBound),
              "\r\nACK\x00\x1A\x2B\x00\x00"
              "BOX-7   \x01\x02\x01\x05"s);
    Write(fd, ToBytes("ok"));
    Write(fd, Counts(5));
    const Bytes image = Image(5);
    for (int block = 0; block < 5; ++block) {
        Write(fd, Frame(image, block));
        ASSERT_EQ(Read(fd, 3, AnswerBound), "OK.") << block;
    }
    // The image's total goes as a single byte after the last frame.
    Write(fd, {Total(image)});
    // The lengths add up to the expected text: 2+18+4+19+4+2+3+21 = 73. The two '@' are one per
    // flash step of four blocks: (5+3)/4 = 2.
    EXPECT_EQ(Read(fd, 2 + 18 + 4 + 19 + 4 + 2 + 3 + 21, AnswerBound),
              "\r\nCRC OK. : DownLoad\r\n\r\nCRC OK. : Ram Image\r\n\r\n@@\r\n\rCRC OK. : Flash "
              "image");

    // With --once the program ends by itself after the upgrade, so no signal is sent.
    const auto status = sim->Process().WaitFor(ExitBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::ifstream file(saved, std::ios::binary);
    const Bytes got{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(got, image);
    close(fd);
    std::remove(saved.c_str());
}

TEST(StbSimProcess, DownloaderMayCloseItsEndAndOpenItAgain) {
    const auto sim = StartSim({"--fast"});
    int fd = OpenRaw(sim->Device());
    ASSERT_GE(fd, 0);
    Write(fd, Greeting());
    EXPECT_EQ(Read(fd, Answer.size(), AnswerBound), Answer);
    close(fd);

    // With its far end closed the program must sleep, not spin on a hung-up line.
    std::this_thread::sleep_for(1s);
    fd = OpenRaw(sim->Device());
    ASSERT_GE(fd, 0);
    Write(fd, Greeting());
    EXPECT_EQ(Read(fd, Answer.size(), AnswerBound), Answer);
    close(fd);

    sim->Process().Signal(SIGTERM);
    ASSERT_TRUE(sim->Process().WaitFor(ExitBound).has_value());
    const rusage& usage = sim->Process().Usage();
    // The user and system times are summed. Microsecond parts above a million still add correctly
    // as a chrono duration. A program that spun during the one-second sleep would come near a full
    // second.
    const auto cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    EXPECT_LT(cpu, 400ms);
}
