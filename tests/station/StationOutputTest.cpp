// The station's output queue: past its bound the oldest lines give way, and one line in their
// place says how many.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/StationOutput.h"

namespace {

using station::OutputQueue;

// Drain calls Take until it returns false, so the lines come back in the order the queue hands
// them out, and the queue is left empty.
std::vector<std::string> Drain(OutputQueue& queue) {
    std::vector<std::string> texts;
    QByteArray text;
    while (queue.Take(text)) {
        texts.push_back(text.toStdString());
    }
    return texts;
}

TEST(OutputQueue, TheOldestLinesGiveWayToOneLineThatCountsThem) {
    struct Row {
        const char* what;
        int pushed;
        std::vector<std::string> written;
    };
    const Row rows[] = {
        {"within the bound", 3, {"line 1\n", "line 2\n", "line 3\n"}},
        {"one over",
         4,
         {"[station] 1 line dropped while the output was blocked\n", "line 2\n", "line 3\n",
          "line 4\n"}},
        {"many over",
         1000,
         {"[station] 997 lines dropped while the output was blocked\n", "line 998\n", "line 999\n",
          "line 1000\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        OutputQueue queue(3);
        for (int i = 1; i <= row.pushed; ++i) {
            queue.Push(QByteArray("line ") + QByteArray::number(i) + '\n');
        }
        EXPECT_EQ(Drain(queue), row.written);
        EXPECT_TRUE(queue.Empty());
    }
}

TEST(OutputQueue, CountsAfreshOnceItHasSaidHowManyGaveWay) {
    OutputQueue queue(2);
    for (const char* line : {"a\n", "b\n", "c\n"}) {
        queue.Push(line);
    }
    QByteArray text;
    ASSERT_TRUE(queue.Take(text));
    EXPECT_EQ(text, "[station] 1 line dropped while the output was blocked\n");
    // The writer is blocked again while more come.
    for (const char* line : {"d\n", "e\n", "f\n"}) {
        queue.Push(line);
    }
    EXPECT_EQ(Drain(queue),
              (std::vector<std::string>{"[station] 3 lines dropped while the output was blocked\n",
                                        "e\n", "f\n"}));
}

}  // namespace
