#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "upgrade/Upgrader.h"

// A one-line progress display for a person at a terminal: the stage, its percentage, the bytes
// sent, the rate and the time left, redrawn in place on standard error. It is drawn only when
// standard error is a terminal: a log file or a pipe gets nothing of it.
class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // `enabled` false makes every call do nothing.
    ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

    // The transfer: bytes of the image sent so far, of `total`.
    void Transfer(int percent, std::int64_t bytes, std::int64_t total);
    // The box writing flash.
    void Flash(int percent);
    // Takes the line off the screen, so that a transcript line on the same terminal starts on a
    // clean line; the next update draws it again.
    void Clear();

    // The text of the line; `elapsed` is the time since the stage began.
    static std::string Text(const char* stage, int percent, std::int64_t bytes, std::int64_t total,
                            Clock::duration elapsed);

private:
    void Draw(const char* stage, int percent, std::int64_t bytes, std::int64_t total);

    std::FILE* out_;
    bool enabled_;
    bool shown_ = false;
    const char* stage_ = nullptr;
    Clock::time_point stageStart_{};
    Clock::time_point lastDrawn_{};
    int lastPercent_ = -1;
};
