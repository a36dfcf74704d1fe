/*
 * Formats and redraws one progress line in place on a stream. Transfer and Flash each name a stage
 * and hand it to Draw, which limits how often the line is redrawn and writes the text from Text
 * after a carriage return, and Clear wipes the line. Draw remembers the current stage, when that
 * stage began, the last percent and the last draw time, so switching stage restarts the elapsed
 * clock and the rate and time-left figures.
 */
#include "console/ProgressLine.h"

#include <cinttypes>

namespace {

// Often enough to look alive, seldom enough to cost nothing on a slow terminal.
constexpr auto RedrawPeriod = std::chrono::milliseconds(200);

// Minutes and seconds with no hours field: 125 gives "2:05" and 3725 gives "62:05".
std::string Duration(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
    return text;
}

}  // namespace

std::string ProgressLine::Text(const char* stage, int percent, std::int64_t bytes,
                               std::int64_t total, Clock::duration elapsed) {
    using std::chrono::duration;
    const double seconds = duration<double>(elapsed).count();
    char text[160];
    int used = std::snprintf(text, sizeof text, "%-8s %3d%%", stage, percent);
    if (total > 0) {
        used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                              "  %" PRId64 "/%" PRId64 " bytes", bytes, total);
        // Under half a second of elapsed time the rate is left out.
        if (seconds > 0.5 && bytes > 0) {
            const double rate = static_cast<double>(bytes) / seconds;
            used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                                  "  %.1f KiB/s", rate / 1024.0);
        }
    }
    if (seconds > 0.5 && percent > 0 && percent < 100) {
        // Assumes the pace so far holds: 30 s at 25 percent gives 30 * 75 / 25 = 90 s, rounded by
        // the +0.5 and shown as "1:30".
        const double left = seconds * (100 - percent) / percent;
        std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "  %s left",
                      Duration(static_cast<std::int64_t>(left + 0.5)).c_str());
    }
    return text;
}

void ProgressLine::Transfer(int percent, std::int64_t bytes, std::int64_t total) {
    Draw("transfer", percent, bytes, total);
}

void ProgressLine::Flash(int percent) {
    Draw("flash", percent, 0, 0);
}

void ProgressLine::Draw(const char* stage, int percent, std::int64_t bytes, std::int64_t total) {
    if (!enabled_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // Stages are compared by pointer, not by text. A new stage always draws at once and restarts
    // the elapsed time.
    if (stage != stage_) {
        stage_ = stage;
        stageStart_ = now;
        lastPercent_ = -1;
    } else if (shown_ && percent == lastPercent_) {
        return;
    } else if (shown_ && percent < 100 && now - lastDrawn_ < RedrawPeriod) {
        return;
    }
    lastDrawn_ = now;
    lastPercent_ = percent;
    // Back to the line's start, the text, and the rest of the old line erased.
    std::fprintf(out_, "\r%s\033[K", Text(stage, percent, bytes, total, now - stageStart_).c_str());
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::Clear() {
    if (!enabled_ || !shown_) {
        return;
    }
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}
