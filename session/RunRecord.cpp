#include "session/RunRecord.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "session/ImageDigest.h"
#include "session/Interruption.h"
#include "session/ProductText.h"
#include "session/RunOutcome.h"

namespace {

using upgrade::Stage;

QString Hex(std::initializer_list<int> bytes) {
    QString text;
    for (const int byte : bytes) {
        text += QString::asprintf("%02X", byte & 0xFF);
    }
    return text;
}

QString Version(int major, int minor) {
    return QString::asprintf("%02d.%02d", major, minor);
}

QString Utc(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

#ifndef _WIN32
// The length of the whole UTF-8 sequence that `text` starts with, or 0 when it starts with a byte
// that begins none: a stray continuation byte, a cut sequence, an overlong form, a surrogate or a
// code point beyond U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The bounds of the byte after the lead, which rule out the forms that are not allowed.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}
#endif

// A path as the record's text. On Linux a name is bytes, which need not be UTF-8: a byte that is
// not part of UTF-8 text is written as \x and two hex digits, as the transcript writes a control
// byte, so that the record stays UTF-8 and still tells the name's bytes. On Windows a name is
// UTF-16, and a lone surrogate is written as \u and four hex digits.
QString PathText(const std::filesystem::path& path) {
#ifdef _WIN32
    QString text;
    const std::wstring& name = path.native();
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto unit = static_cast<char16_t>(name[i]);
        const bool high = QChar::isHighSurrogate(unit);
        if (high && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1])) {
            text += QChar(unit);
            text += QChar(static_cast<char16_t>(name[++i]));
        } else if (high || QChar::isLowSurrogate(unit)) {
            text += QString::asprintf("\\u%04x", unit);
        } else {
            text += QChar(unit);
        }
    }
    return text;
#else
    const std::string& name = path.native();
    QByteArray text;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t length = Utf8SequenceLength(std::string_view(name).substr(i));
        if (length == 0) {
            constexpr char Digits[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(name[i]);
            text += "\\x";
            text += Digits[byte >> 4];
            text += Digits[byte & 0xF];
            ++i;
        } else {
            text.append(name.data() + i, static_cast<qsizetype>(length));
            i += length;
        }
    }
    return QString::fromUtf8(text);
#endif
}

}  // namespace

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Starting:
            return "start-up";
        case Stage::Greeting:
            return "greeting";
        case Stage::MachineCheck:
            return "machine check";
        case Stage::Transfer:
            return "transfer";
        case Stage::Reports:
            return "download check";
        case Stage::Flash:
            return "flash";
        case Stage::Ended:
            break;
    }
    return "ended";
}

RunRecord::RunRecord(QString port, std::filesystem::path packageFolder, QString run,
                     QString stationName)
    : port_(std::move(port)),
      folder_(std::move(packageFolder)),
      run_(std::move(run)),
      stationName_(std::move(stationName)),
      start_(QDateTime::currentDateTimeUtc()) {}

void RunRecord::NoteErrorBox(std::string_view text) {
    if (firstErrorBox_.empty()) {
        firstErrorBox_ = text;
    }
}

void RunRecord::NoteStage(Stage stage) {
    entered_.emplace(stage, Clock::now());
    current_ = stage;
    if (stage != Stage::Ended) {
        beforeEnd_ = stage;
    }
}

void RunRecord::NoteLatency(int timerMs, std::string hint) {
    latencyMs_ = timerMs;
    latencyHint_ = std::move(hint);
}

void RunRecord::NoteImageDigest(std::span<const std::uint8_t> image, const std::string& sha256) {
    digests_.emplace_back(HeldImage{image.data(), image.size()}, QString::fromStdString(sha256));
}

const QString& RunRecord::ImageDigest(std::span<const std::uint8_t> image) const {
    const HeldImage held{image.data(), image.size()};
    for (const auto& [known, sha256] : digests_) {
        if (known == held) {
            return sha256;
        }
    }
    return digests_.emplace_back(held, QString::fromStdString(digest::ImageSha256(image))).second;
}

std::optional<double> RunRecord::Seconds(Stage stage, Clock::time_point end) const {
    const auto begin = entered_.find(stage);
    if (begin == entered_.end()) {
        return std::nullopt;
    }
    // A stage lasts until the next one the run entered, or until the run ended.
    const auto next = std::next(begin);
    const Clock::time_point until = next != entered_.end() ? next->second : end;
    return std::chrono::duration<double>(until - begin->second).count();
}

QByteArray RunRecord::Compose(const upgrade::Upgrader& upgrader, int signal,
                              const std::string& portProblem) const {
    const Clock::time_point now = Clock::now();
    QJsonObject record;
    record["run"] = run_;
    record["stationName"] = stationName_;
    record["start"] = Utc(start_);
    record["end"] = Utc(QDateTime::currentDateTimeUtc());
    record["port"] = port_;

    QJsonObject package;
    package["folder"] = PathText(folder_);
    const package::LibraryPackage* chosen = upgrader.Chosen();
    const bool pastStartUp = entered_.contains(Stage::Greeting);
    // With a library, the package is the one chosen for the box, and the library is named
    // beside it.
    if (pastStartUp && upgrader.Library().IsLibrary) {
        record["library"] = PathText(folder_);
        if (chosen != nullptr) {
            package["folder"] = PathText(chosen->Folder);
        }
    }
    // Past start-up, the package was read whole.
    if (pastStartUp && chosen != nullptr) {
        const upgrade::UpgradeState& state = upgrader.State();
        package["oui"] = Hex({state.PackageOui[0], state.PackageOui[1], state.PackageOui[2]});
        package["model"] = FromProductText(state.ModelName);
        package["hardware"] = Version(state.PackageHwVersion[0], state.PackageHwVersion[1]);
        package["software"] = Version(state.PackageSwVersion[0], state.PackageSwVersion[1]);
        // In a supervisor upgrade the head area counts too.
        package["imageSize"] = state.ImageSize;
        package["blocks"] = state.BlockCount;
        package["sha256"] = ImageDigest(upgrader.Image());
        if (state.SupervisorMode) {
            record["supervisor"] = true;
        }
    }
    // A box for which the library holds no package was given none.
    if (pastStartUp && chosen == nullptr) {
        record["package"] = QJsonValue::Null;
    } else {
        record["package"] = package;
    }

    const upgrade::BoxIdentity& identity = upgrader.Box();
    QJsonObject box;
    if (identity.Oui) {
        box["oui"] = Hex({(*identity.Oui)[0], (*identity.Oui)[1], (*identity.Oui)[2]});
    }
    if (identity.ModelName) {
        box["model"] = FromProductText(*identity.ModelName);
    }
    if (identity.HwVersion) {
        box["hardware"] = Version((*identity.HwVersion)[0], (*identity.HwVersion)[1]);
    }
    if (identity.SwVersion) {
        box["software"] = Version((*identity.SwVersion)[0], (*identity.SwVersion)[1]);
    }
    if (!box.isEmpty()) {
        record["box"] = box;
    }

    const bool startUpError = !firstErrorBox_.empty() || !portProblem.empty();
    const RunOutcome outcome = DecideOutcome(upgrader.Ending(), signal, startUpError);
    record["outcome"] = RecordWord(outcome);
    switch (outcome) {
        case RunOutcome::Interrupted:
            record["signal"] = QString::fromStdString(interruption::SignalName(signal));
            record["stage"] = StageName(beforeEnd_);
            break;
        case RunOutcome::AlreadyCurrent:
            record["alreadyCurrent"] = true;
            [[fallthrough]];
        case RunOutcome::Refused:
            record["notice"] = FromProductText(upgrader.Ending()->notice);
            break;
        case RunOutcome::Failed:
            record["lastLogLine"] = FromProductText(lastLogLine_);
            break;
        case RunOutcome::StartUpError:
            record["error"] = !firstErrorBox_.empty() ? FromProductText(firstErrorBox_)
                                                      : "cannot open " + port_ + ": " +
                                                            QString::fromStdString(portProblem);
            break;
        case RunOutcome::Upgraded:
        case RunOutcome::Closed:
            break;
    }

    record["blocksSent"] = upgrader.BlocksSent();
    record["resends"] = upgrader.Resends();
    const auto seconds = [&](Stage stage) {
        const std::optional<double> value = Seconds(stage, now);
        return value ? QJsonValue(std::round(*value * 1000.0) / 1000.0) : QJsonValue();
    };
    record["transferSeconds"] = seconds(Stage::Transfer);
    record["flashSeconds"] = seconds(Stage::Flash);
    if (latencyMs_) {
        record["latencyMs"] = *latencyMs_;
    }
    if (!latencyHint_.empty()) {
        record["latencyHint"] = QString::fromStdString(latencyHint_);
    }
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}
