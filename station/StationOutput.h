#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

// What the station writes to its standard output and standard error never holds up its event
// loop, and so never a box's run: a terminal stopped with Ctrl-S, or a pipe whose reader has
// stalled, blocks only a writer thread of its own. What that thread cannot write yet waits in a
// bounded queue; past the bound the oldest lines give way, and one line in their place says how
// many (the record file keeps everything).
namespace station {

// The lines waiting for one stream, bounded.
class OutputQueue {
public:
    // Lines a stream keeps while it cannot write them.
    static constexpr std::size_t Bound = 10000;

    explicit OutputQueue(std::size_t bound = Bound) : bound_(bound) {}

    void Push(QByteArray line);
    // The next text to write, the word for lines that gave way first; false when none waits.
    bool Take(QByteArray& text);
    bool Empty() const { return lines_.empty() && dropped_ == 0; }

private:
    std::size_t bound_;
    std::deque<QByteArray> lines_;
    std::size_t dropped_ = 0;
};

// One stream's writer thread.
class StationStream {
public:
    explicit StationStream(std::FILE* stream);
    ~StationStream();

    // Hands `text` (one line or more, each ending in a line feed) to the writer; returns at once.
    void Write(const QString& text);
    // Waits until everything handed over has been written: for the end of the program.
    void Flush();

private:
    void Writing();

    std::FILE* stream_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    OutputQueue queue_;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The station's standard output and standard error.
StationStream& StandardOutput();
StationStream& StandardError();

}  // namespace station
