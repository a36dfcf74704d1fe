// The machine check: is this box one the package is meant for, and does it need the upgrade?
//
//   box -> tool   OUI(3) gap(2) model(8) hw major, hw minor, sw major, sw minor   17 bytes
//   tool -> box   "ok" BlockCountLo BlockCountHi                                 older box only
//
// A byte that does not arrive leaves its variable as it was, and the checks run on that value.
// A port lost meanwhile ends the upgrade as failed: its record cannot be trusted.

#include <cstdio>

#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

using namespace upgrade;

namespace {

// "%d.%d%d": major, then the minor number's tens and units.
std::string VersionLine(const char* prefix, int major, int tens, int units) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%d.%d%d", prefix, major, tens, units);
    return text;
}

}  // namespace

void Upgrader::CheckMachine(TickValues& tick) {
    const auto lost = [this] {
        if (!LinkLost()) {
            return false;
        }
        display_.ShowNotice("Software Upgrade Fail !!!");
        display_.CloseWindow();
        return true;
    };

    link_.GetByte(tick.x1);
    link_.GetByte(tick.x2);
    link_.GetByte(tick.x3);
    if (lost()) {
        return;
    }
    if (tick.x1 != PackageOui[0] || tick.x2 != PackageOui[1] || tick.x3 != PackageOui[2]) {
        Refuse("  - Invalid OUI !!", "Invalid OUI");
        return;
    }
    display_.AddLogLine("  - Pass OUI");

    tick.replyText.clear();
    for (int i = 0; i < IdentityGapLength; ++i) {
        link_.GetByte(tick.reply);
    }
    for (int i = 0; i < ModelLength; ++i) {
        link_.GetByte(tick.reply);
        tick.replyText += static_cast<char>(tick.reply);
    }
    if (lost()) {
        return;
    }
    if (tick.replyText != ModelName) {
        Refuse("  - Invalid MODEL !!", "Invalid MODEL");
        return;
    }
    display_.AddLogLine("  - Model : " + tick.replyText);

    link_.GetByte(tick.x1);
    link_.GetByte(tick.x2);
    link_.GetByte(tick.x3);
    link_.GetByte(tick.x4);
    if (lost()) {
        return;
    }
    if (tick.x1 != PackageHwVersion[0] || tick.x2 != PackageHwVersion[1]) {
        Refuse("  - Invalid Hardware version !!", "Invalid Hardware version !!");
        return;
    }
    // The box's numbers are bytes and split unsigned.
    display_.AddLogLine(
        VersionLine("  - Hardware version ", tick.x1, tick.x2 / 10u, tick.x2 % 10u));
    display_.AddLogLine(
        VersionLine("  - Software version ", tick.x3, tick.x4 / 10u, tick.x4 % 10u));

    const int major = PackageSwVersion[0];
    const int minor = PackageSwVersion[1];
    if (tick.x3 > major || (tick.x3 == major && tick.x4 > minor)) {
        Refuse("  - This STB software version is higher !!",
               "This STB software version is higher !!");
        return;
    }
    if (tick.x3 == major && tick.x4 == minor) {
        Refuse("  - This STB software version is final !!",
               "This STB software version is final !!");
        return;
    }

    display_.AddLogLine("  - This STB software version is low");
    // The package's minor number is a signed integer: it splits truncating toward zero.
    display_.AddLogLine(VersionLine("  - Version ", major, minor / 10, minor % 10) + " Upgrade");
    display_.AddLogLine("2. Start Software Upgrade");
    display_.AddLogLine("3. Start DownLoad");
    link_.PutText(UpgradeStart);
    link_.PutByte(BlockCountLo);
    link_.PutByte(BlockCountHi);
    if (!UploadFile()) {
        display_.ShowNotice("Software Upgrade Fail !!!");
        display_.CloseWindow();
    }
}
