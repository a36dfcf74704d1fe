#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "upgrade/OperatorDisplay.h"

namespace support {

// The technician's side for tests and benchmarks: everything the window would show, recorded in
// order. Where the window would let its events run, it runs `events`; `sentSoFar` tells how many
// bytes had gone on the wire when each log line came (0 when not given).
class RecordingDisplay : public OperatorDisplay {
public:
    explicit RecordingDisplay(std::function<void()> events = {},
                              std::function<std::size_t()> sentSoFar = {})
        : events_(std::move(events)), sentSoFar_(std::move(sentSoFar)) {}

    void AddLogLine(const std::string& text) override {
        log.push_back(text);
        sentWhenLogged.push_back(sentSoFar_ ? sentSoFar_() : 0);
    }
    void SetSizeLabel(const std::string& text) override { sizeLabels.push_back(text); }
    void SetDownloadProgress(int percent) override { download.push_back(percent); }
    void SetFlashProgress(int percent) override { flash.push_back(percent); }
    void SetAnimation(bool on) override { animation.push_back(on); }
    void ShowNotice(const std::string& text) override { notices.push_back(text); }
    void CloseWindow() override { closed = true; }
    void PumpEvents() override {
        ++pumps;
        if (events_) {
            events_();
        }
        if (onPump) {
            onPump();
        }
    }

    std::vector<std::string> log;
    std::vector<std::size_t> sentWhenLogged;  // bytes on the wire when each line was logged
    std::vector<std::string> notices;
    std::vector<std::string> sizeLabels;
    std::vector<int> download;
    std::vector<int> flash;
    std::vector<bool> animation;
    bool closed = false;
    int pumps = 0;
    // Runs after the events of each pump: a test's way to act in the middle of a run.
    std::function<void()> onPump;

private:
    std::function<void()> events_;
    std::function<std::size_t()> sentSoFar_;
};

// The greeting tick as a number only: the test or benchmark fires the tick itself.
class FakeTimer : public TickTimer {
public:
    void SetInterval(int milliseconds) override { interval = milliseconds; }
    int Interval() const override { return interval; }
    int interval = 0;
};

}  // namespace support
