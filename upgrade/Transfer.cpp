// The image transfer.
//
//   tool -> box   1024 data bytes, S               one frame per block; S = sum of the file's
//                                                  bytes in it, modulo 256; zeros pad the last
//   box -> tool   3 bytes                          "er." asks for the frame again
//   tool -> box   'A', the same frame              after "er."
//   box -> tool   '1' .. '9' '0' '1' ...           after every eleventh accepted frame
//   tool -> box   T                                after the last frame: sum of all S, mod 256
//
// A reply that does not arrive leaves r1 to r3 as they were, so the frame is judged by the
// previous reply; a box that stays silent for several frames, or right after asking for a
// frame again, has gone and ends the transfer. So does a port whose device has gone.

#include <array>
#include <fstream>
#include <string_view>

#include "package/Package.h"
#include "package/PackageConstants.h"
#include "upgrade/Percent.h"
#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

using namespace upgrade;

namespace {

// The reply bytes live for the whole transfer and the completion reports. Before the first
// reply they are 0, under which a first reply that never arrives counts as accepting.
struct Reply {
    std::uint8_t r1 = 0, r2 = 0, r3 = 0;

    bool IsError() const {
        return r1 == ErrorReply[0] && r2 == ErrorReply[1] && r3 == ErrorReply[2];
    }
};

}  // namespace

bool Upgrader::UploadFile() {
    display_.SetAnimation(true);
    std::uint8_t total = 0;      // T
    std::int32_t bytesSent = 0;  // B
    int sinceSync = 0;           // c
    std::size_t nextDigit = 0;   // p
    Reply reply;

    std::ifstream image(folder_ / package::ImageFileName, std::ios::binary);
    if (!image) {
        throw package::PackageError(std::string("Cannot open file ") + package::ImageFileName);
    }
    // The head area goes to the box only in a supervisor upgrade.
    if (!SupervisorMode) {
        image.ignore(package::HeadAreaSize);
    }

    const auto fail = [this] {
        display_.AddLogLine("DownLoad Fail !!");
        return false;
    };

    std::array<std::uint8_t, package::BlockSize> buffer{};
    std::array<std::uint8_t, package::BlockSize + 1> frame{};
    int silentFrames = 0;
    const std::int32_t blocks = BlockCount;
    for (std::int32_t block = 0; block < blocks; ++block) {
        image.read(reinterpret_cast<char*>(buffer.data()), package::BlockSize);
        const auto delivered = static_cast<std::size_t>(image.gcount());

        std::uint8_t sum = 0;  // S
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const std::uint8_t byte = i < delivered ? buffer[i] : 0;
            frame[i] = byte;
            sum = static_cast<std::uint8_t>(sum + byte);
        }
        frame[package::BlockSize] = sum;

        int resends = 0;
        for (;;) {
            // The frame goes to the link in one hand-over; the reply is read byte by byte, each
            // in its own receive window.
            link_.PutText(
                std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
            const int arrived =
                link_.GetByte(reply.r1) + link_.GetByte(reply.r2) + link_.GetByte(reply.r3);
            if (LinkLost()) {
                return fail();
            }
            const bool afterErrorReply = resends > 0;
            silentFrames = arrived == 0 ? silentFrames + 1 : 0;
            if (silentFrames > 0 && (afterErrorReply || silentFrames >= MaxSilentFrames)) {
                return fail();
            }
            if (!reply.IsError()) {
                break;
            }
            // The box cannot take the first block: nothing to resend into.
            if (block == 0 || resends == MaxResends) {
                return fail();
            }
            link_.PutByte(ResendRequest);
            ++resends;
        }

        if (++sinceSync >= BlocksPerSyncDigit) {
            sinceSync = 0;
            link_.GetByte(reply.r1);
            if (LinkLost() || reply.r1 != SyncDigits[nextDigit]) {
                return fail();
            }
            nextDigit = (nextDigit + 1) % SyncDigits.size();
        }

        total = static_cast<std::uint8_t>(total + sum);
        bytesSent += package::BlockSize;
        display_.SetDownloadProgress(Percent(block + 1, BlockCount));
        ShowSizeLabel(bytesSent);
        display_.PumpEvents();
    }

    link_.PutByte(total);
    return ReadCompletionReports(reply.r1);
}
