// The image transfer.
//
//   tool -> box   1024 data bytes, S               one frame per block; S = sum of the file's
//                                                  bytes in it, modulo 256; zeros pad the last
//   box -> tool   3 bytes                          "er." asks for the frame again
//   tool -> box   'A', the same frame              after "er."
//   box -> tool   '1' .. '9' '0' '1' ...           after every eleventh accepted frame
//   tool -> box   T                                after the last frame: sum of all S, mod 256
//
// A reply that does not arrive leaves r1 to r3 as they were (see ReplyBytes.h), so the frame is
// judged by the previous reply; a box that stays silent for several frames, or right after
// asking for a frame again, has gone and ends the transfer. So does a port whose device has gone.
//
// The blocks come from the image as it was read at start-up.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "package/PackageConstants.h"
#include "upgrade/Percent.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

namespace upgrade {

namespace {

bool IsErrorReply(const ReplyBytes& bytes) {
    return bytes.r1 == ErrorReply[0] && bytes.r2 == ErrorReply[1] && bytes.r3 == ErrorReply[2];
}

}  // namespace

bool Upgrader::SendBlocks(ReplyBytes& bytes) {
    std::uint8_t total = 0;      // T
    std::int32_t bytesSent = 0;  // B
    int sinceSync = 0;           // c
    std::size_t nextDigit = 0;   // p

    const auto fail = [this] {
        display_.AddLogLine("DownLoad Fail !!");
        return false;
    };

    // The head area goes to the box only in a supervisor upgrade.
    std::size_t offset = state_.SupervisorMode ? 0 : package::HeadAreaSize;
    std::array<std::uint8_t, package::BlockSize + 1> frame{};
    // Fills the frame with the next block of the image; its checksum S.
    const auto nextFrame = [&] {
        // Zeros pad the last block.
        const std::size_t start = std::min(offset, image_.size());
        const std::size_t delivered =
            std::min<std::size_t>(package::BlockSize, image_.size() - start);
        const auto padding = std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(start),
                                         delivered, frame.begin());
        std::fill(padding, frame.begin() + package::BlockSize, std::uint8_t{0});
        offset += package::BlockSize;
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < package::BlockSize; ++i) {
            sum = static_cast<std::uint8_t>(sum + frame[i]);
        }
        frame[package::BlockSize] = sum;
        return sum;
    };
    const auto handOver = [&] {
        link_.PutText(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    };

    int silentFrames = 0;
    const std::int32_t blocks = state_.BlockCount;
    std::uint8_t sum = blocks > 0 ? nextFrame() : 0;  // S
    bool onItsWay = false;  // the block's frame went out while the window showed the last one
    for (std::int32_t block = 0; block < blocks; ++block) {
        int resends = 0;
        for (;;) {
            // The frame goes to the link in one hand-over; the reply is read byte by byte, each
            // in its own receive window.
            if (!onItsWay) {
                handOver();
            }
            onItsWay = false;
            const int arrived =
                link_.GetByte(bytes.r1) + link_.GetByte(bytes.r2) + link_.GetByte(bytes.r3);
            if (LinkLost()) {
                return fail();
            }
            const bool afterErrorReply = resends > 0;
            silentFrames = arrived == 0 ? silentFrames + 1 : 0;
            if (silentFrames > 0 && (afterErrorReply || silentFrames >= MaxSilentFrames)) {
                return fail();
            }
            if (!IsErrorReply(bytes)) {
                break;
            }
            // The box cannot take the first block: nothing to resend into.
            if (block == 0 || resends == MaxResends) {
                return fail();
            }
            link_.PutByte(ResendRequest);
            ++resends;
            ++resends_;
        }

        if (++sinceSync >= BlocksPerSyncDigit) {
            sinceSync = 0;
            link_.GetByte(bytes.r1);
            if (LinkLost() || bytes.r1 != SyncDigits[nextDigit]) {
                return fail();
            }
            nextDigit = (nextDigit + 1) % SyncDigits.size();
        }

        total = static_cast<std::uint8_t>(total + sum);
        blocksSent_ = block + 1;
        bytesSent += package::BlockSize;
        // The next frame goes out before the window shows this block's progress, so that the
        // window repaints while the line carries the frame rather than between frames, where
        // the line would stand idle. What came in unasked is thrown away first, as the drain
        // would have done in the window's turn; the drain is then held, so that it cannot take
        // the reply to the frame on its way, and released before that reply is read. The link
        // gives way after the hand-over, so that the window's work does not keep the system from
        // putting the frame on the line.
        const bool more = block + 1 < blocks;
        std::optional<DrainHold> hold;
        if (more) {
            sum = nextFrame();
            link_.DrainNow();
            hold.emplace(link_);
            handOver();
            link_.GiveWayToOutput();
            onItsWay = true;
        }
        display_.SetDownloadProgress(Percent(block + 1, state_.BlockCount));
        ShowSizeLabel(bytesSent);
        display_.PumpEvents();
    }

    // The total, too, goes out on a line cleared of what came in unasked: the reports follow it.
    if (blocks > 0) {
        link_.DrainNow();
    }
    link_.PutByte(total);
    return true;
}

}  // namespace upgrade
