// A run's events as the station reads them: the bars' steps and the size label held back and
// sent in few writes, without a step lost, out of order or late.

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "station/EventStream.h"
#include "upgrade/Percent.h"

namespace {

using namespace station;
using Clock = std::chrono::steady_clock;

// Standard output as the station's pipe sees it: one write a flush, and when.
class Pipe final : public std::stringbuf {
public:
    explicit Pipe(const Clock::time_point& now) : now_(now) {}
    std::vector<std::string> writes;
    std::vector<Clock::time_point> times;

protected:
    int sync() override {
        if (!str().empty()) {
            writes.push_back(str());
            times.push_back(now_);
            str({});
        }
        return 0;
    }

private:
    const Clock::time_point& now_;
};

struct ScriptedRun {
    Clock::time_point now{};
    Pipe pipe{now};
    std::ostream out{&pipe};
    EventStream events{out, [this] { return now; }};

    // What was written, from the write `first` on, decoded.
    std::vector<Event> Read(std::size_t first = 0) const {
        std::vector<Event> read;
        for (std::size_t i = first; i < pipe.writes.size(); ++i) {
            const std::string& write = pipe.writes[i];
            EXPECT_TRUE(write.ends_with('\n')) << "a write ends within an event: " << write;
            std::istringstream lines(write);
            for (std::string line; std::getline(lines, line);) {
                const std::optional<Event> event = Decode(QByteArray::fromStdString(line));
                EXPECT_TRUE(event.has_value()) << line;
                if (event) {
                    read.push_back(*event);
                }
            }
        }
        return read;
    }
};

std::string SizeText(int bytes, int total) {
    return "( " + std::to_string(bytes) + " / " + std::to_string(total) + " )";
}

// A transfer as the upgrade shows it, a block each 89 ms with its three receives: each step of
// the bar reaches the station once, in order, by the next receive; the last size label before
// the next line; a write for each step of the bar, not one or two a block, and one at least each
// ProgressWait while the bar's steps are slower.
TEST(EventStream, ATransferIsSentAsTheBarMoves) {
    constexpr std::chrono::milliseconds Block{89};
    for (const int blocks : {1, 3, 100, 448, 1500}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        ScriptedRun run;
        const int total = blocks * 1024;
        run.events.DownloadProgress(0);
        run.events.SizeLabel(SizeText(0, total));
        std::vector<int> steps = {0};
        std::size_t read = 0;
        int sentStep = -1;
        for (int block = 1; block <= blocks; ++block) {
            for (int receive = 0; receive < 3; ++receive) {
                run.events.BeforeWaiting();
            }
            // The receives before this block's progress have sent the last step.
            for (const Event& event : run.Read(read)) {
                if (const auto* download = std::get_if<DownloadEvent>(&event)) {
                    sentStep = download->percent;
                }
            }
            read = run.pipe.writes.size();
            EXPECT_EQ(sentStep, steps.back()) << "block " << block;
            const int percent = upgrade::Percent(block, blocks);
            if (percent != steps.back()) {
                steps.push_back(percent);
            }
            run.events.DownloadProgress(percent);
            run.events.SizeLabel(SizeText(block * 1024, total));
            run.now += Block;
        }
        run.events.Line("4. DownLoad OK");

        std::vector<int> percents;
        std::string lastSize;
        for (const Event& event : run.Read()) {
            if (const auto* download = std::get_if<DownloadEvent>(&event)) {
                percents.push_back(download->percent);
            } else if (const auto* size = std::get_if<SizeEvent>(&event)) {
                lastSize = size->text.toStdString();
            } else {
                EXPECT_EQ(lastSize, SizeText(total, total)) << "the last label before the line";
                EXPECT_EQ(std::get<LineEvent>(event).text, "4. DownLoad OK");
            }
        }
        EXPECT_EQ(percents, steps);
        EXPECT_GE(run.pipe.writes.size(), steps.size()) << "a write a step, the last with the line";
        EXPECT_LE(run.pipe.writes.size(),
                  steps.size() + blocks * Block / EventStream::ProgressWait);
        for (std::size_t i = 1; i < run.pipe.times.size(); ++i) {
            EXPECT_LE(run.pipe.times[i] - run.pipe.times[i - 1], EventStream::ProgressWait + Block);
        }
    }
}

// Progress that moves no bar is held back at most ProgressWait, however long a bar's step takes;
// an idle wait and any other event send it at once, after what came before it.
TEST(EventStream, HeldProgressGoesOutInTime) {
    ScriptedRun run;
    run.events.DownloadProgress(7);
    run.events.BeforeWaiting();
    ASSERT_EQ(run.pipe.writes.size(), 1u);

    run.events.DownloadProgress(7);
    run.events.SizeLabel("( 1024 / 9999 )");
    run.now += EventStream::ProgressWait - std::chrono::milliseconds(1);
    run.events.BeforeWaiting();
    EXPECT_EQ(run.pipe.writes.size(), 1u) << "the same percentage is no step";
    run.now += std::chrono::milliseconds(1);
    run.events.BeforeWaiting();
    ASSERT_EQ(run.pipe.writes.size(), 2u);
    EXPECT_EQ(run.pipe.writes[1], "{\"size\":\"( 1024 / 9999 )\"}\n");

    run.events.FlashProgress(3);
    run.events.Flush();
    ASSERT_EQ(run.pipe.writes.size(), 3u);
    EXPECT_EQ(run.pipe.writes[2], "{\"flash\":3}\n");
    run.events.Flush();
    EXPECT_EQ(run.pipe.writes.size(), 3u) << "nothing held, nothing written";

    run.events.SizeLabel("( 2048 / 9999 )");
    run.events.Tick(4);
    ASSERT_EQ(run.pipe.writes.size(), 4u);
    EXPECT_EQ(run.pipe.writes[3], "{\"size\":\"( 2048 / 9999 )\"}\n{\"tick\":4}\n");
}

}  // namespace
