// The box's reports after the total checksum.
//
//   box -> tool   2 bytes, "CRC OK. : DownLoad"            its check of the received download
//   box -> tool   4 bytes, "CRC OK. : Ram Image"           its check of the image in RAM
//   box -> tool   4 bytes, then one '@' per flash step     a step is 4 blocks written to flash
//   box -> tool   3 bytes, "CRC OK. : Flash image"         its check of the flash image
//
// Some boxes send each report one byte early: the report then reads without its first letter
// and with a trailing blank, and is just as good.
//
// Writing flash takes the box as long as it takes, so from the bytes before the first marker to
// the first byte of the flash image report each byte is awaited; the window stays alive
// meanwhile, with the drain held so that it cannot take the box's bytes.
//
// A port lost on the way ends the upgrade as failed, after the line that names it, and without
// a verdict on the box's checks, which it never got to tell.

#include <string>
#include <string_view>

#include "link/LinkConstants.h"
#include "upgrade/Percent.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

namespace upgrade {

namespace {

constexpr int FlashWaitWindows = FlashByteWaitMs / static_cast<int>(serial::ReceiveWindow.count());

bool IsCheckOk(const std::string& text, std::string_view ok) {
    // The same report one byte early: without its leading 'C', with a blank at its end.
    return text == ok || text == std::string(ok.substr(1)) + ' ';
}

bool IsFlashImageOk(std::string_view text) {
    constexpr std::string_view ok = "CRC OK. : Flash image";
    return text == ok || text.starts_with(ok.substr(1)) || text.starts_with(ok.substr(2)) ||
           text.substr(3, 7) == "CRC OK.";
}

}  // namespace

Verdict Upgrader::ReadCompletionReports(ReplyBytes& bytes) {
    std::uint8_t& r1 = bytes.r1;
    std::string text;
    const auto skip = [&](int count) {
        for (int i = 0; i < count; ++i) {
            link_.GetByte(r1);
        }
    };
    const auto readText = [&](int length) {
        text.clear();
        for (int i = 0; i < length; ++i) {
            link_.GetByte(r1);
            text += static_cast<char>(r1);
        }
    };
    // One byte of the flash stretch, in successive receive windows with the window kept alive.
    const auto await = [&] {
        for (int window = 0; window < FlashWaitWindows; ++window) {
            if (link_.GetByte(r1)) {
                return true;
            }
            if (LinkLost()) {
                return false;
            }
            display_.PumpEvents();
        }
        return false;
    };

    // A checksum report: its lead skipped, its text read and judged, the verdict logged.
    const auto checkReport = [&](int lead, int length, std::string_view ok, const char* good,
                                 const char* bad) {
        skip(lead);
        readText(length);
        if (LinkLost()) {
            return false;
        }
        const bool passed = IsCheckOk(text, ok);
        display_.AddLogLine(passed ? good : bad);
        return passed;
    };

    if (!checkReport(DownloadLeadLength, DownloadReportLength, "CRC OK. : DownLoad",
                     "4. DownLoad OK", "DownLoad BAD CRC !!") ||
        !checkReport(RamLeadLength, RamReportLength, "CRC OK. : Ram Image", "5. Ram Image CRC OK",
                     "Ram Image BAD CRC !!")) {
        return Verdict::Failed();
    }

    EnterStage(Stage::Flash);
    {
        DrainHold hold(link_);
        const auto flashFail = [this] {
            if (!LinkLost()) {
                display_.AddLogLine("Flash Write Error !!");
            }
            return Verdict::Failed();
        };
        for (int i = 0; i < FlashLeadLength; ++i) {
            if (!await()) {
                return flashFail();
            }
        }
        const int steps = (state_.BlockCount + BlocksPerFlashStep - 1) / BlocksPerFlashStep;
        for (int step = 1; step <= steps; ++step) {
            if (!await()) {
                return flashFail();
            }
            // The last step's marker is not examined.
            if (r1 != static_cast<std::uint8_t>(FlashMarker) && step < steps) {
                display_.AddLogLine("Flash Write Error !!");
            }
            display_.SetFlashProgress(Percent(step, steps));
        }
        if (!await()) {
            return flashFail();
        }
    }
    skip(FlashImageLeadLength - 1);
    readText(FlashImageReportLength);
    if (LinkLost()) {
        return Verdict::Failed();
    }
    if (!IsFlashImageOk(text)) {
        display_.AddLogLine("Flash Image BAD CRC !!");
        return Verdict::Failed();
    }
    display_.AddLogLine("6. Flash Image CRC OK");
    return Verdict::Upgraded();
}

}  // namespace upgrade
