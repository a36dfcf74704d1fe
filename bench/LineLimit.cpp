/*
 * Counts the bytes an upgrade puts on the line in each direction, using the protocol's constants,
 * and turns byte counts into seconds at 10 bits a byte. TransferBytes is the core that
 * UpgradeBytes extends with the greeting exchange, and AnsweredBytes trims the tool's own greeting
 * from that.
 */
#include "bench/LineLimit.h"

#include "link/LinkConstants.h"
#include "package/PackageConstants.h"
#include "upgrade/UpgradeConstants.h"

namespace line_limit {

namespace {

using namespace upgrade;

constexpr int AcknowledgementLead = 2;  // the two bytes before "ACK"
constexpr int TotalChecksumBytes = 1;
constexpr int CountBytes = 2;
// Fixed per upgrade: the leads and reports of the download, RAM and flash stages, counted once
// whatever the block count.
constexpr int ReportBytes = DownloadLeadLength + DownloadReportLength + RamLeadLength +
                            RamReportLength + FlashLeadLength + FlashImageLeadLength +
                            FlashImageReportLength;

}  // namespace

std::int64_t TransferBytes(std::int64_t blocks) {
    const std::int64_t toolToBox = static_cast<std::int64_t>(UpgradeStart.size()) + CountBytes +
                                   blocks * (package::BlockSize + 1) + TotalChecksumBytes;
    // Sync digits round down and flash markers round up; if BlocksPerFlashStep were 4, then 10
    // blocks would give 3 markers, the last for a partial step.
    const std::int64_t boxToTool = blocks * FrameReplyLength + blocks / BlocksPerSyncDigit +
                                   ReportBytes +
                                   (blocks + BlocksPerFlashStep - 1) / BlocksPerFlashStep;
    return toolToBox + boxToTool;
}

std::int64_t UpgradeBytes(std::int64_t blocks) {
    // The leading byte and the greeting are what AnsweredBytes takes away again.
    const std::int64_t greeting =
        1 + static_cast<std::int64_t>(NormalGreeting.size()) + AcknowledgementLead +
        static_cast<std::int64_t>(Acknowledgement.size()) + IdentityRecordLength;
    return greeting + TransferBytes(blocks);
}

std::int64_t AnsweredBytes(std::int64_t blocks) {
    return UpgradeBytes(blocks) - 1 - static_cast<std::int64_t>(NormalGreeting.size());
}

double Seconds(std::int64_t bytes) {
    // At 115200 baud, 11520 bytes come to exactly 1.0 s.
    return static_cast<double>(bytes) * BitsPerByte / serial::BaudRate;
}

}  // namespace line_limit

// The head area is not sent in blocks; what remains is divided by the block size and rounded up,
// so a final partial block still counts as one.
std::int64_t BlocksOfRom(int romKib) {
    return (static_cast<std::int64_t>(romKib) * 1024 - package::HeadAreaSize + package::BlockSize -
            1) /
           package::BlockSize;
}
