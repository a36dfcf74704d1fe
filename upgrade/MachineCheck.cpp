// The machine check: is this box one the package is meant for, and does it need the upgrade?
//
//   box -> tool   OUI(3) gap(2) model(8) hw major, hw minor, sw major, sw minor   17 bytes
//   tool -> box   "ok" BlockCountLo BlockCountHi                                 older box only
//
// A byte that does not arrive leaves its variable as it was, and the checks run on that value.
// A port lost meanwhile ends the upgrade as failed: its record cannot be trusted. A box that
// passes is told that the download starts, and how many blocks it will get.

#include <cstdio>

#include "upgrade/UpgradeConstants.h"
#include "upgrade/Upgrader.h"

namespace upgrade {

namespace {

// "%d.%d%d": major, then the minor number's tens and units.
std::string VersionLine(const char* prefix, int major, int tens, int units) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%d.%d%d", prefix, major, tens, units);
    return text;
}

}  // namespace

bool Upgrader::ReadOui(ReplyBytes& bytes) {
    link_.GetByte(bytes.x1);
    link_.GetByte(bytes.x2);
    link_.GetByte(bytes.x3);
    if (LinkLost()) {
        return false;
    }
    box_.Oui = {bytes.x1, bytes.x2, bytes.x3};
    return true;
}

bool Upgrader::ReadModel(ReplyBytes& bytes) {
    bytes.replyText.clear();
    for (int i = 0; i < IdentityGapLength; ++i) {
        link_.GetByte(bytes.reply);
    }
    for (int i = 0; i < ModelLength; ++i) {
        link_.GetByte(bytes.reply);
        bytes.replyText += static_cast<char>(bytes.reply);
    }
    if (LinkLost()) {
        return false;
    }
    box_.ModelName = bytes.replyText;
    return true;
}

bool Upgrader::ReadVersions(ReplyBytes& bytes) {
    link_.GetByte(bytes.x1);
    link_.GetByte(bytes.x2);
    link_.GetByte(bytes.x3);
    link_.GetByte(bytes.x4);
    if (LinkLost()) {
        return false;
    }
    box_.HwVersion = {bytes.x1, bytes.x2};
    box_.SwVersion = {bytes.x3, bytes.x4};
    return true;
}

std::optional<Verdict> Upgrader::CheckMachine(ReplyBytes& bytes) {
    if (library_.ChoosesByBox()) {
        return ChoosePackage(bytes);
    }
    const auto refuse = [this](const char* logLine, const char* notice) {
        display_.AddLogLine(logLine);
        return Verdict::Refused(notice);
    };

    if (!ReadOui(bytes)) {
        return Verdict::Failed();
    }
    const auto& oui = state_.PackageOui;
    if (bytes.x1 != oui[0] || bytes.x2 != oui[1] || bytes.x3 != oui[2]) {
        return refuse("  - Invalid OUI !!", "Invalid OUI");
    }
    display_.AddLogLine("  - Pass OUI");

    if (!ReadModel(bytes)) {
        return Verdict::Failed();
    }
    if (bytes.replyText != state_.ModelName) {
        return refuse("  - Invalid MODEL !!", "Invalid MODEL");
    }
    display_.AddLogLine("  - Model : " + bytes.replyText);

    if (!ReadVersions(bytes)) {
        return Verdict::Failed();
    }
    if (bytes.x1 != state_.PackageHwVersion[0] || bytes.x2 != state_.PackageHwVersion[1]) {
        return refuse("  - Invalid Hardware version !!", "Invalid Hardware version !!");
    }
    return CheckSoftware(bytes);
}

// With several packages the box says the whole of what it is before one is chosen; the version
// rules then apply to the package chosen, as they do to a package alone.
std::optional<Verdict> Upgrader::ChoosePackage(ReplyBytes& bytes) {
    if (!ReadOui(bytes)) {
        return Verdict::Failed();
    }
    const std::array<std::uint8_t, 3> oui = {bytes.x1, bytes.x2, bytes.x3};
    if (!ReadModel(bytes) || !ReadVersions(bytes)) {
        return Verdict::Failed();
    }
    const std::string& model = bytes.replyText;
    const package::LibraryPackage* package = library_.Choose(oui, model, {bytes.x1, bytes.x2});
    if (package == nullptr) {
        const std::string box =
            package::IdentityText({oui[0], oui[1], oui[2]}, model, {bytes.x1, bytes.x2});
        display_.AddLogLine("  - No package for this STB !!");
        return Verdict::Refused("No package is made for this STB: " + box);
    }
    UsePackage(*package);
    ShowSizeLabel(0);
    display_.AddLogLine("  - Package : " + package::FolderText(package->Name));
    display_.AddLogLine("  - Pass OUI");
    display_.AddLogLine("  - Model : " + model);
    return CheckSoftware(bytes);
}

// The box's hardware and software versions (x1 to x4) against the package's software version.
std::optional<Verdict> Upgrader::CheckSoftware(ReplyBytes& bytes) {
    const auto refuse = [this](const char* logLine, const char* notice) {
        display_.AddLogLine(logLine);
        return Verdict::Refused(notice);
    };
    // The box's numbers are bytes and split unsigned.
    display_.AddLogLine(
        VersionLine("  - Hardware version ", bytes.x1, bytes.x2 / 10u, bytes.x2 % 10u));
    display_.AddLogLine(
        VersionLine("  - Software version ", bytes.x3, bytes.x4 / 10u, bytes.x4 % 10u));

    const int major = state_.PackageSwVersion[0];
    const int minor = state_.PackageSwVersion[1];
    if (bytes.x3 > major || (bytes.x3 == major && bytes.x4 > minor)) {
        return refuse("  - This STB software version is higher !!",
                      "This STB software version is higher !!");
    }
    if (bytes.x3 == major && bytes.x4 == minor) {
        display_.AddLogLine("  - This STB software version is final !!");
        return Verdict::AlreadyCurrent("This STB software version is final !!");
    }

    display_.AddLogLine("  - This STB software version is low");
    // The package's minor number is a signed integer: it splits truncating toward zero.
    display_.AddLogLine(VersionLine("  - Version ", major, minor / 10, minor % 10) + " Upgrade");
    return std::nullopt;
}

void Upgrader::StartNormalDownload() {
    display_.AddLogLine("2. Start Software Upgrade");
    display_.AddLogLine("3. Start DownLoad");
    link_.PutText(UpgradeStart);
    link_.PutByte(state_.BlockCountLo);
    link_.PutByte(state_.BlockCountHi);
}

}  // namespace upgrade
