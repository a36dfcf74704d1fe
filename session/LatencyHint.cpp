/*
 * Turns a USB serial adapter's latency timer into a warning that is given at most once per run.
 * LatencyHintText works out what the timer costs over the image's blocks and adds how to lower it.
 * LatencyHint::Give asks for the timer only when first called, notes it in the run record, and
 * sends any warning to standard error and, if asked, to the log. WatchRun builds the per-stage
 * callback that triggers Give when the Greeting stage starts.
 */
#include "session/LatencyHint.h"

#include <QString>
#include <utility>

#include "session/Program.h"
#include "session/RunRecord.h"

namespace {

constexpr int MillisPerSecond = 1000;

// How much longer the whole image takes, at most.
std::string ImageCost(int timerMs, int blocks) {
    // Widened before multiplying so a large block count cannot overflow int. For example, 16 ms ×
    // 4000 blocks gives 64000 ms, shown as "about 64.0 s"; 16 × 50 gives 800 ms, shown as "about
    // 800 ms".
    const long long totalMs = static_cast<long long>(timerMs) * blocks;
    if (totalMs < MillisPerSecond) {
        return "about " + std::to_string(totalMs) + " ms";
    }
    return "about " +
           QString::number(static_cast<double>(totalMs) / MillisPerSecond, 'f', 1).toStdString() +
           " s";
}

std::string HowToLower(std::string_view port, const serial::AdapterLatency& latency) {
    // Any other setting gets the driver-file and udev advice. An empty location falls back to
    // naming the port.
    if (latency.setting == serial::AdapterLatency::Setting::DeviceManager) {
        const std::string entry =
            latency.location.empty() ? "the port " + std::string(port) : latency.location;
        return "Set it to 1 ms in Device Manager: Ports (COM & LPT) > " + entry +
               " > Properties > Port Settings > Advanced > Latency Timer (msec): 1, then unplug "
               "the adapter and plug it back in.";
    }
    // Writing the driver's file needs an administrator and lasts until the adapter is unplugged;
    // the rule sets it each time an adapter of that driver is plugged in.
    return "Set it to 1 ms: echo 1 | sudo tee " + latency.location +
           " (until the adapter is unplugged), or for good with the udev rule ACTION==\"add\", "
           "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\" in "
           "/etc/udev/rules.d/99-usb-serial-latency.rules";
}

}  // namespace

std::string LatencyHintText(std::string_view port, const serial::AdapterLatency& latency,
                            int blocks) {
    // A timer at or below SlowLatencyMs yields empty text, which Give takes to mean there is
    // nothing to say.
    if (latency.timerMs <= serial::SlowLatencyMs) {
        return {};
    }
    const std::string timer = std::to_string(latency.timerMs) + " ms";
    return std::string(port) + ": the USB serial adapter holds each reply of the box up to " +
           timer + " (its latency timer): up to " + timer + " a block, " +
           ImageCost(latency.timerMs, blocks) + " for this image's " + std::to_string(blocks) +
           " blocks. " + HowToLower(port, latency);
}

LatencyHint::LatencyHint(std::function<std::optional<serial::AdapterLatency>()> latency,
                         std::string port, std::ostream& problems, bool inLog)
    : latency_(std::move(latency)), port_(std::move(port)), problems_(problems), inLog_(inLog) {}

void LatencyHint::Give(int blocks, OperatorDisplay& log, RunRecord& record) {
    if (given_) {
        return;
    }
    // Set before the timer is queried, so a port that reports no timer is not queried again.
    given_ = true;
    const std::optional<serial::AdapterLatency> latency = latency_();
    if (!latency) {
        return;
    }
    const std::string hint = LatencyHintText(port_, *latency, blocks);
    // Noted before the emptiness check, so a short timer is still recorded, with an empty hint.
    record.NoteLatency(latency->timerMs, hint);
    if (hint.empty()) {
        return;
    }
    problems_ << ProgramName << ": " << hint << '\n' << std::flush;
    if (inLog_) {
        log.AddLogLine(hint);
    }
}

std::function<void(upgrade::Stage)> WatchRun(RunRecord& record, LatencyHint& hint,
                                             OperatorDisplay& log,
                                             const upgrade::Upgrader& upgrader) {
    // Everything is captured by reference, so the record, hint, log and upgrader must outlive the
    // returned function.
    return [&record, &hint, &log, &upgrader](upgrade::Stage stage) {
        record.NoteStage(stage);
        if (stage == upgrade::Stage::Greeting) {
            hint.Give(upgrader.State().BlockCount, log, record);
        }
    };
}
