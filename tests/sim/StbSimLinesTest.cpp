// stb-sim --lines N: many paced boxes served by one process, each on a pseudo-terminal of its
// own, with the test as their downloaders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "ToolScript.h"
#include "tests/support/ChildProcess.h"

using namespace simtest;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds with plenty of room: a paced frame and its answer take about 90 ms.
constexpr auto AnswerBound = 3s;
constexpr auto ExitBound = 5s;
constexpr sim::Micros ByteTime = sim::LineTime(115200, 1);

const std::string Answer = "\r\nACK\x00\x1A\x2B\x00\x00NLX-1000\x01\x02\x01\x05"s;
// The box's reports after the image, with a flash marker for each step of four blocks.
std::string Reports(int blocks) {
    return "\r\nCRC OK. : DownLoad\r\n\r\nCRC OK. : Ram Image\r\n\r\n" +
           std::string(static_cast<std::size_t>((blocks + 3) / 4), '@') +
           "\r\n\rCRC OK. : Flash image";
}

std::string Read(int fd, std::size_t n, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (got.size() < n && Clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

bool Write(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

// The instrument: its lines' paths, then a line for each box that has ended.
class Lines {
public:
    Lines(int count, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {
            STB_SIM_PROGRAM,    "--lines", std::to_string(count), "--line-rate",
            "--reply-delay-ms", "0",       "--flash-step-ms",     "0"};
        args.insert(args.end(), more.begin(), more.end());
        process_ = std::make_unique<support::ChildProcess>(args, support::ChildProcess::Setup{});
        for (int i = 0; i < count; ++i) {
            const auto path = process_->ReadLine(AnswerBound);
            if (!path) {
                break;
            }
            paths_.push_back(*path);
        }
    }
    const std::vector<std::string>& Paths() const { return paths_; }
    support::ChildProcess& Process() { return *process_; }

    struct End {
        int line;
        std::string how;
        long long boxMicros;
    };
    std::optional<End> NextEnd(std::chrono::milliseconds limit) {
        const auto text = process_->ReadLine(limit);
        if (!text) {
            return std::nullopt;
        }
        std::istringstream in(*text);
        End end{};
        std::string word;
        std::string unit;
        in >> word >> end.line >> end.how >> unit >> end.boxMicros;
        EXPECT_EQ(word + " " + unit, "line box-us") << *text;
        return end;
    }

private:
    std::unique_ptr<support::ChildProcess> process_;
    std::vector<std::string> paths_;
};

// A whole upgrade of `image` on `path`; what went wrong, or nothing.
std::string Upgrade(const std::string& path, const Bytes& image) {
    const int fd = OpenRaw(path);
    if (fd < 0) {
        return "cannot open " + path;
    }
    std::string problem;
    const int blocks = static_cast<int>(image.size() / BlockSize);
    Write(fd, Greeting());
    if (const std::string got = Read(fd, Answer.size(), AnswerBound); got != Answer) {
        problem = "answer " + got;
    }
    Write(fd, ToBytes("ok"));
    Write(fd, Counts(blocks));
    for (int block = 0; block < blocks && problem.empty(); ++block) {
        Write(fd, Frame(image, block));
        if (const std::string got = Read(fd, 3, AnswerBound); got != "OK.") {
            problem = "block " + std::to_string(block) + ": " + got;
        }
    }
    Write(fd, {Total(image)});
    if (const std::string got = Read(fd, Reports(blocks).size(), AnswerBound);
        problem.empty() && got != Reports(blocks)) {
        problem = "reports " + got;
    }
    close(fd);
    return problem;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

// Three downloaders at once, each with an image of its own size: each line answers its own
// downloader, at the line's pace, and keeps what it received apart from the others.
TEST(StbSimLines, EachLineCarriesAnUpgradeOfItsOwnAtTheLinesPace) {
    const std::string saved =
        ::testing::TempDir() + "stb-sim-lines-" + std::to_string(getpid()) + ".bin";
    Lines lines(3, {"--once", "--save-image", saved});
    ASSERT_EQ(lines.Paths().size(), 3u);
    EXPECT_NE(lines.Paths()[0], lines.Paths()[1]);

    const std::vector<Bytes> images = {Image(6), Image(9), Image(8)};
    std::vector<std::string> problems(3);
    std::vector<std::thread> downloaders;
    for (std::size_t i = 0; i < 3; ++i) {
        downloaders.emplace_back([&, i] { problems[i] = Upgrade(lines.Paths()[i], images[i]); });
    }
    for (auto& downloader : downloaders) {
        downloader.join();
    }
    std::map<int, Lines::End> ends;
    for (int i = 0; i < 3; ++i) {
        const auto end = lines.NextEnd(AnswerBound);
        ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(ends.emplace(end->line, *end).second) << "line " << end->line << " twice";
    }
    const auto status = lines.Process().WaitFor(ExitBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(support::ExitStatus(*status), 0);

    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        EXPECT_EQ(problems[i], "");
        ASSERT_EQ(ends.count(static_cast<int>(i + 1)), 1u);
        const Lines::End& end = ends[static_cast<int>(i + 1)];
        EXPECT_EQ(end.how, "done");
        // Paced: every frame went over the line between the box's first answer and its last
        // report, ten bit times a byte. A line that carried them at once would take far less.
        const long long frames = static_cast<long long>(images[i].size() / BlockSize);
        EXPECT_GE(end.boxMicros, frames * (BlockSize + 1) * ByteTime);
        const std::string file = saved + "." + std::to_string(i + 1);
        EXPECT_EQ(ReadFile(file), images[i]);
        std::remove(file.c_str());
    }
    // Between the lines' events the process sleeps: one that stayed awake looking at its lines
    // would have used a processor's whole time.
    const double cpu = support::CpuSeconds(lines.Process().Usage());
    EXPECT_LT(cpu, 0.3) << "for upgrades of well over a second on the line";
}

// A downloader that stops in the middle of a frame, and reads nothing more, holds up only its
// own line: the other line's upgrade runs to its end meanwhile.
TEST(StbSimLines, AStalledLineHoldsUpNoOther) {
    Lines lines(2);
    ASSERT_EQ(lines.Paths().size(), 2u);
    const int stalled = OpenRaw(lines.Paths()[0]);
    ASSERT_GE(stalled, 0);
    Write(stalled, Greeting());
    ASSERT_EQ(Read(stalled, Answer.size(), AnswerBound), Answer);
    const Bytes image = Image(3);
    Write(stalled, ToBytes("ok"));
    Write(stalled, Counts(3));
    Write(stalled, Bytes(image.begin(), image.begin() + BlockSize / 2));

    EXPECT_EQ(Upgrade(lines.Paths()[1], image), "");
    const auto end = lines.NextEnd(AnswerBound);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->line, 2);
    EXPECT_EQ(end->how, "done");
    // The stalled box waits on: it tells no end of its own.
    EXPECT_FALSE(lines.NextEnd(500ms).has_value());

    lines.Process().Signal(SIGTERM);
    const auto status = lines.Process().WaitFor(ExitBound);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(support::ExitStatus(*status), 0);
    close(stalled);
}
