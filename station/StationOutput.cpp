/*
 * Write cuts text into lines and queues them under one mutex, and a writer thread of the stream's
 * own takes them one at a time and writes them with the lock released. The queue keeps at most its
 * bound, dropping the oldest lines and counting them. Flush waits until the queue is empty and no
 * write is under way. The destructor sets stopping_, and the writer still writes everything queued
 * before it returns and is joined.
 */
#include "station/StationOutput.h"

#include <utility>

namespace station {

void OutputQueue::Push(QByteArray line) {
    // At the bound of 10000, the 10001st push drops the oldest line and counts it.
    if (lines_.size() >= bound_) {
        lines_.pop_front();
        ++dropped_;
    }
    lines_.push_back(std::move(line));
}

bool OutputQueue::Take(QByteArray& text) {
    // The count is reported before any line still queued: after 3 drops the text reads "[station]
    // 3 lines dropped while the output was blocked", and after 1 it reads "line" without the s.
    if (dropped_ > 0) {
        text = QString("[station] %1 line%2 dropped while the output was blocked\n")
                   .arg(dropped_)
                   .arg(dropped_ == 1 ? "" : "s")
                   .toLocal8Bit();
        dropped_ = 0;
        return true;
    }
    if (lines_.empty()) {
        return false;
    }
    text = std::move(lines_.front());
    lines_.pop_front();
    return true;
}

StationStream::StationStream(std::FILE* stream) : stream_(stream), thread_([this] { Writing(); }) {}

StationStream::~StationStream() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void StationStream::Write(const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        qsizetype start = 0;
        while (start < bytes.size()) {
            qsizetype end = bytes.indexOf('\n', start);
            end = end < 0 ? bytes.size() : end + 1;
            queue_.Push(bytes.mid(start, end - start));
            start = end;
        }
    }
    work_.notify_one();
}

void StationStream::Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // writing_ covers a text already taken from the queue but not yet written.
    done_.wait(lock, [this] { return queue_.Empty() && !writing_; });
}

void StationStream::Writing() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !queue_.Empty(); });
        QByteArray text;
        if (!queue_.Take(text)) {
            if (stopping_) {
                return;
            }
            continue;
        }
        writing_ = true;
        lock.unlock();
        // The one place the station may wait for its output.
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stream_);
        std::fflush(stream_);
        lock.lock();
        writing_ = false;
        if (queue_.Empty()) {
            done_.notify_all();
        }
    }
}

StationStream& StandardOutput() {
    static StationStream stream(stdout);
    return stream;
}

StationStream& StandardError() {
    static StationStream stream(stderr);
    return stream;
}

}  // namespace station
