#pragma once

#include <cstdint>
#include <string_view>

namespace upgrade {

// The tool greets the box this often until the box acknowledges.
inline constexpr int TickIntervalMs = 1000;

// Greeting: this byte, then the five characters of the word of the upgrade's kind.
inline constexpr std::uint8_t GreetingLead = 0x1F;
inline constexpr std::string_view NormalGreeting = "PC___";
inline constexpr std::string_view SupervisorGreeting = "SUPER";

// The last three bytes of the box's acknowledgement.
inline constexpr std::string_view Acknowledgement = "ACK";

// Tells the box that a normal upgrade starts; the two count bytes follow.
inline constexpr std::string_view UpgradeStart = "ok";

// Identity record after the acknowledgement: OUI, two unexamined bytes, model, four versions.
inline constexpr int OuiLength = 3;
inline constexpr int IdentityGapLength = 2;
inline constexpr int ModelLength = 8;
inline constexpr int VersionBytes = 4;
inline constexpr int IdentityRecordLength =
    OuiLength + IdentityGapLength + ModelLength + VersionBytes;

// Block frames.
inline constexpr int FrameReplyLength = 3;
inline constexpr std::string_view ErrorReply = "er.";
inline constexpr std::uint8_t ResendRequest = 0x41;  // 'A'
inline constexpr int BlocksPerSyncDigit = 11;
inline constexpr std::string_view SyncDigits = "1234567890";

// A block is sent again at most this often after error replies.
inline constexpr int MaxResends = 16;
// This many frames in a row without a single reply byte mean the box has gone.
inline constexpr int MaxSilentFrames = 5;

// Each flash step stands for this many blocks, and the box marks it with this character.
inline constexpr int BlocksPerFlashStep = 4;
inline constexpr char FlashMarker = '@';
// The box writes flash at its own pace: each byte of that stretch is awaited this long.
inline constexpr int FlashByteWaitMs = 10000;

// The box's reports after the total checksum: each a lead that is skipped, then a text.
inline constexpr int DownloadLeadLength = 2;
inline constexpr int DownloadReportLength = 18;  // "CRC OK. : DownLoad"
inline constexpr int RamLeadLength = 4;
inline constexpr int RamReportLength = 19;  // "CRC OK. : Ram Image"
inline constexpr int FlashLeadLength = 4;   // before the first flash marker
inline constexpr int FlashImageLeadLength = 3;
inline constexpr int FlashImageReportLength = 21;  // "CRC OK. : Flash image"

}  // namespace upgrade
