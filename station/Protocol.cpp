/*
 * Defines the wire form of a run's events and the command line that starts a run. Each event is
 * one compact JSON object with a single key naming its kind, taken from Keys or lineBytes, whose
 * value holds its fields, ended by a newline. Encode writes it through the Fields overloads, and
 * Decode reads it back through Read, which checks each value's shape and drops what does not fit.
 * StationWord and ReadStationWord carry a signal number as one text line.
 */
#include "station/Protocol.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <charconv>
#include <type_traits>

#include "session/Interruption.h"
#include "session/RunOptions.h"
#include "session/RunRecord.h"

namespace station {

namespace {

constexpr const char* LineKey = "line";
constexpr const char* LineBytesKey = "lineBytes";

// The key of each kind on the wire, in the order of Event's alternatives.
constexpr const char* Keys[] = {
    LineKey,    "tick",  "waiting",       "stage",    "package",        "box", "size",
    "download", "flash", "portNotOpened", "portLost", "packageRefused", "end", "recordLost",
};
// Only the count is checked: a key out of order would name the wrong kind on both ends without
// failing to build.
static_assert(std::size(Keys) == std::variant_size_v<Event>, "a key for every kind of event");

template <class T>
std::size_t IndexOf() {
    // Builds a default T inside an Event to read its alternative index, so each kind must be
    // default-constructible; Read finds each key by type this way rather than by position.
    return Event(T{}).index();
}

QString Option(const char* name) {
    // A name such as "port" gives "--port".
    return QStringLiteral("--") + QString::fromLatin1(name);
}

QJsonValue Fields(const LineEvent&) {
    return {};  // written by Encode itself: the key depends on the text
}
QJsonValue Fields(const TickEvent& event) {
    return event.count;
}
QJsonValue Fields(const WaitingEvent& event) {
    return event.lastBoxThere;
}
QJsonValue Fields(const StageEvent& event) {
    return StageName(event.stage);
}
QJsonValue Fields(const PackageEvent& event) {
    return event.package;
}
QJsonValue Fields(const BoxEvent& event) {
    return event.box;
}
QJsonValue Fields(const SizeEvent& event) {
    return event.text;
}
QJsonValue Fields(const DownloadEvent& event) {
    return event.percent;
}
QJsonValue Fields(const FlashEvent& event) {
    return event.percent;
}
QJsonValue Fields(const PortNotOpenedEvent& event) {
    return QJsonObject{{"port", event.port}, {"reason", event.reason}, {"inUse", event.inUse}};
}
QJsonValue Fields(const PortLostEvent& event) {
    return QJsonObject{{"port", event.port}, {"reason", event.reason}, {"line", event.line}};
}
QJsonValue Fields(const PackageRefusedEvent& event) {
    return QJsonObject{{"error", event.error}};
}
// The outcome is split into its record word and an already-current flag; Read joins them back
// through OutcomeFromRecord.
QJsonValue Fields(const EndEvent& event) {
    return QJsonObject{{"outcome", RecordWord(event.outcome)},
                       {"alreadyCurrent", AlreadyCurrent(event.outcome)},
                       {"status", event.status},
                       {"record", event.record}};
}

QJsonValue Fields(const RecordLostEvent& event) {
    return QJsonObject{{"file", event.file}, {"error", event.error}};
}

std::optional<upgrade::Stage> StageNamed(const QString& name) {
    using upgrade::Stage;
    // Only the listed stages can be read back; a name matching none gives nothing.
    for (const Stage stage : {Stage::Starting, Stage::Greeting, Stage::MachineCheck,
                              Stage::Transfer, Stage::Reports, Stage::Flash, Stage::Ended}) {
        if (name == QLatin1String(StageName(stage))) {
            return stage;
        }
    }
    return std::nullopt;
}

// The event of kind `key` with `value` as its fields; nothing when they do not make one.
std::optional<Event> Read(const QString& key, const QJsonValue& value) {
    // An empty object when value is not one; it is only used after isObject is checked.
    const QJsonObject fields = value.toObject();
    if (key == QLatin1String(LineKey) && value.isString()) {
        return LineEvent{value.toString().toUtf8()};
    }
    if (key == QLatin1String(LineBytesKey) && value.isString()) {
        // The inverse of the base64 form that Encode writes for lines that are not UTF-8.
        return LineEvent{QByteArray::fromBase64(value.toString().toLatin1())};
    }
    // JSON numbers arrive as doubles, hence isDouble for every count and percentage.
    if (key == QLatin1String(Keys[IndexOf<TickEvent>()]) && value.isDouble()) {
        return TickEvent{value.toInt()};
    }
    if (key == QLatin1String(Keys[IndexOf<WaitingEvent>()]) && value.isBool()) {
        return WaitingEvent{value.toBool()};
    }
    if (key == QLatin1String(Keys[IndexOf<StageEvent>()])) {
        // There is no isString check: a non-string becomes a name StageNamed must still match, and
        // a miss returns nothing rather than trying the other kinds.
        if (const std::optional<upgrade::Stage> stage = StageNamed(value.toString())) {
            return StageEvent{*stage};
        }
        return std::nullopt;
    }
    if (key == QLatin1String(Keys[IndexOf<PackageEvent>()]) && value.isObject()) {
        return PackageEvent{fields};
    }
    if (key == QLatin1String(Keys[IndexOf<BoxEvent>()]) && value.isObject()) {
        return BoxEvent{fields};
    }
    if (key == QLatin1String(Keys[IndexOf<SizeEvent>()]) && value.isString()) {
        return SizeEvent{value.toString()};
    }
    if (key == QLatin1String(Keys[IndexOf<DownloadEvent>()]) && value.isDouble()) {
        return DownloadEvent{value.toInt()};
    }
    if (key == QLatin1String(Keys[IndexOf<FlashEvent>()]) && value.isDouble()) {
        return FlashEvent{value.toInt()};
    }
    if (key == QLatin1String(Keys[IndexOf<PortNotOpenedEvent>()]) && value.isObject()) {
        // Missing fields read as an empty string or false rather than rejecting the event.
        return PortNotOpenedEvent{fields.value("port").toString(),
                                  fields.value("reason").toString(),
                                  fields.value("inUse").toBool()};
    }
    if (key == QLatin1String(Keys[IndexOf<PortLostEvent>()]) && value.isObject()) {
        return PortLostEvent{fields.value("port").toString(), fields.value("reason").toString(),
                             fields.value("line").toString()};
    }
    if (key == QLatin1String(Keys[IndexOf<PackageRefusedEvent>()]) && value.isObject()) {
        return PackageRefusedEvent{fields.value("error").toString()};
    }
    if (key == QLatin1String(Keys[IndexOf<EndEvent>()]) && value.isObject()) {
        const std::optional<RunOutcome> outcome =
            OutcomeFromRecord(fields.value("outcome").toString().toStdString(),
                              fields.value("alreadyCurrent").toBool());
        // An end needs a known outcome and a numeric status; a missing record reads as an empty
        // object.
        if (!outcome || !fields.value("status").isDouble()) {
            return std::nullopt;
        }
        return EndEvent{*outcome, fields.value("status").toInt(),
                        fields.value("record").toObject()};
    }
    if (key == QLatin1String(Keys[IndexOf<RecordLostEvent>()]) && value.isObject()) {
        return RecordLostEvent{fields.value("file").toString(), fields.value("error").toString()};
    }
    // Unknown keys, and known ones whose value has the wrong type, end here.
    return std::nullopt;
}

}  // namespace

const char* KindName(const Event& event) {
    if (const auto* line = std::get_if<LineEvent>(&event)) {
        const QString decoded = QString::fromUtf8(line->text);
        // Text counts as UTF-8 when decoding and re-encoding gives back the same bytes; invalid
        // sequences are replaced on decoding, so a byte such as 0xFF makes the round trip differ.
        return decoded.toUtf8() == line->text ? LineKey : LineBytesKey;
    }
    return Keys[event.index()];
}

QByteArray Encode(const Event& event) {
    QJsonObject object;
    if (const auto* line = std::get_if<LineEvent>(&event)) {
        // JSON carries text; a line with bytes that are not UTF-8 (from the package or the box)
        // goes whole in base64, so that the station's log is the run's transcript byte for byte.
        const QString decoded = QString::fromUtf8(line->text);
        if (decoded.toUtf8() == line->text) {
            object.insert(LineKey, decoded);
        } else {
            object.insert(LineBytesKey, QString::fromLatin1(line->text.toBase64()));
        }
    } else {
        // Here KindName indexes Keys by the alternative's position, since lines were handled
        // above.
        object.insert(KindName(event),
                      std::visit([](const auto& kind) { return Fields(kind); }, event));
    }
    // Compact JSON escapes newlines inside strings, so the trailing one is the only newline and
    // each event is exactly one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Event> Decode(QByteArrayView line) {
    // Only one trailing newline is removed.
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
    // Anything but an object with exactly one key is refused, so two events on one line give
    // nothing.
    if (!document.isObject() || document.object().size() != 1) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    return Read(object.begin().key(), object.begin().value());
}

QStringList RunArguments(const RunRequest& request) {
    // The window and events options and the port always come first; each optional part is added
    // only when set.
    QStringList arguments{Option(option::NoWindow), Option(option::Port), request.port,
                          Option(option::Events)};
    if (request.afterBox) {
        arguments << Option(option::AfterBox);
    }
    if (!request.record.isEmpty()) {
        arguments << Option(option::Record) << request.record;
    }
    // Each expected image adds its own option and value pair, in the order given.
    for (const digest::ExpectedImage& image : request.images) {
        arguments << Option(option::ImageSha256) << digest::ArgumentText(image);
    }
    if (!request.runId.isEmpty()) {
        arguments << Option(option::Run) << request.runId;
    }
    if (!request.stationName.isEmpty()) {
        arguments << Option(option::StationName) << request.stationName;
    }
    // The folder after "--", so that one whose name begins with a dash is not taken for an
    // option.
    arguments << QStringLiteral("--") << request.folder;
    return arguments;
}

std::string StationWord(int signal) {
    // A decimal number and a newline: FollowStationWord strips the newline and hands the rest to
    // ReadStationWord.
    return std::to_string(signal) + '\n';
}

std::optional<int> ReadStationWord(std::string_view line) {
    int signal = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), signal);
    // The whole line must be the number: "15\r", " 15" or an empty line gives nothing, as does a
    // number out of int's range or one that EndsCleanly rejects.
    if (error != std::errc() || end != line.data() + line.size() ||
        !interruption::EndsCleanly(signal)) {
        return std::nullopt;
    }
    return signal;
}

}  // namespace station
