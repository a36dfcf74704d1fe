/*
 * Turns one line of a record file into what the database inserts into stb_runs. ReadRunLine checks
 * in turn that the bytes are UTF-8 and that they form a JSON object, then sorts the line into a
 * station summary, a run or a broken line. For a run it settles the row's id and rebuilds the JSON
 * where a text holds a NUL or an unpaired surrogate, using the Storable and Stored pair. It then
 * copies the fields listed in Sources out of the rebuilt object through Column. RunColumns gives
 * the column names in the same order as RunLine::columns.
 */
#include "records/RunLine.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUuid>

namespace records {

namespace {

// The ids of lines written without "run" are name-based UUIDs (version 5) in this namespace, so
// that the same line always gets the same id.
const QUuid EarlierLines{0x6f1c2b7e, 0x4d1a, 0x4b8e, 0x9c, 0x33, 0x52,
                         0x75,       0x6e,   0x73,   0x21, 0x0a};

// Where each copied column comes from: a field of the record, or of its box or package.
struct Source {
    // Name of the stb_runs column this entry fills.
    const char* column;
    // Key of the nested object to look in, such as "box".
    const char* object;  // nullptr: the record itself
    const char* field;
    // True for a timestamp, which Column checks and turns to UTC instead of copying as it stands.
    bool time;
};

// The order here fixes the order of both RunColumns() and RunLine::columns, so an entry added here
// lines up with its value in both.
const Source Sources[] = {
    {"station_name", nullptr, "stationName", false},
    {"port", nullptr, "port", false},
    {"started_at", nullptr, "start", true},
    {"ended_at", nullptr, "end", true},
    {"outcome", nullptr, "outcome", false},
    {"box_oui", "box", "oui", false},
    {"box_model", "box", "model", false},
    {"box_hardware", "box", "hardware", false},
    {"box_software", "box", "software", false},
    {"package_oui", "package", "oui", false},
    {"package_model", "package", "model", false},
    {"package_hardware", "package", "hardware", false},
    {"package_software", "package", "software", false},
    {"image_sha256", "package", "sha256", false},
};

// A text that PostgreSQL can hold: no NUL, no half of a surrogate pair.
bool Storable(const QString& text) {
    // Walks UTF-16 code units. A high surrogate followed by a low one is a valid pair and is
    // stepped over as one unit. A NUL or any lone surrogate makes the text unstorable.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isNull()) {
            return false;
        }
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return false;
        }
    }
    return true;
}

QString Stored(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
        } else if (text[i].isNull() || text[i].isSurrogate()) {
            text[i] = QChar::ReplacementCharacter;
        }
    }
    return text;
}

// The value with every text PostgreSQL cannot hold made storable; `changed` tells whether any
// was.
QJsonValue Storable(const QJsonValue& value, bool& changed) {
    // Arrays and objects are rebuilt element by element, keys included. Numbers, booleans and null
    // come back unchanged.
    if (value.isString()) {
        const QString text = value.toString();
        if (Storable(text)) {
            return value;
        }
        changed = true;
        return Stored(text);
    }
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& item : value.toArray()) {
            array.append(Storable(item, changed));
        }
        return array;
    }
    if (value.isObject()) {
        QJsonObject object;
        const QJsonObject source = value.toObject();
        for (auto it = source.begin(); it != source.end(); ++it) {
            QString key = it.key();
            if (!Storable(key)) {
                changed = true;
                key = Stored(key);
            }
            // If two keys become the same after replacement, the later one in the object's
            // iteration order overwrites the earlier.
            object[key] = Storable(it.value(), changed);
        }
        return object;
    }
    return value;
}

Parameter Column(const QJsonObject& record, const Source& source) {
    // A nested value that is not an object turns into an empty object, so its fields come out
    // empty (nullopt).
    const QJsonObject from =
        source.object != nullptr ? record.value(source.object).toObject() : record;
    const QJsonValue value = from.value(source.field);
    // A value that is not text, for example a number, leaves its column empty.
    if (!value.isString()) {
        return std::nullopt;
    }
    if (source.time) {
        // A time changed by hand into something else is left out of its column, not the row.
        const QDateTime time = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
        if (!time.isValid()) {
            return std::nullopt;
        }
        // Keeps milliseconds and moves any offset, such as +02:00, to UTC, so every started_at and
        // ended_at is in one zone.
        return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
    }
    return value.toString().toStdString();
}

}  // namespace

const std::vector<const char*>& RunColumns() {
    // Built once, on the first call, from Sources.
    static const std::vector<const char*> columns = [] {
        std::vector<const char*> names;
        for (const Source& source : Sources) {
            names.push_back(source.column);
        }
        return names;
    }();
    return columns;
}

RunLine ReadRunLine(std::string_view text) {
    RunLine line;
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    // Only the decoder's error flag is used. The JSON is parsed from the original bytes, so
    // invalid UTF-8 is refused here first.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = utf8(bytes);
    if (utf8.hasError()) {
        line.problem = "not UTF-8 text";
        return line;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        line.problem = "not JSON";
        return line;
    }
    if (!document.isObject()) {
        line.problem = "not a JSON object";
        return line;
    }
    const QJsonObject object = document.object();
    // A station summary has "station" and no "outcome". It is left alone, with no run, record or
    // columns.
    if (object.contains("station") && !object.contains("outcome")) {
        line.kind = LineKind::Summary;
        return line;
    }
    if (!object.value("outcome").isString()) {
        line.problem = "no outcome: not a run's record";
        return line;
    }
    if (object.contains("run")) {
        const QUuid run = QUuid::fromString(object.value("run").toString());
        // A "run" that is not text reads as empty and gives a null UUID, as does the nil UUID
        // itself. Both are refused.
        if (run.isNull()) {
            line.problem = "its run is not a UUID";
            return line;
        }
        line.run = run.toString(QUuid::WithoutBraces).toStdString();
    } else {
        // Without "run", the same bytes always give the same name-based id. Since run is the
        // primary key of stb_runs, that line gets the same row however often it is read.
        line.run =
            QUuid::createUuidV5(EarlierLines, bytes).toString(QUuid::WithoutBraces).toStdString();
    }
    bool changed = false;
    const QJsonObject stored = Storable(QJsonValue(object), changed).toObject();
    if (changed) {
        // The rebuilt JSON goes to "record" and the untouched text to "original". Otherwise
        // "record" is the line as written and "original" stays empty.
        line.record = QJsonDocument(stored).toJson(QJsonDocument::Compact).toStdString();
        line.original = std::string(text);
    } else {
        line.record = std::string(text);
    }
    for (const Source& source : Sources) {
        // Columns are taken from the rebuilt object, so they carry the same U+FFFD replacements as
        // "record".
        line.columns.push_back(Column(stored, source));
    }
    line.kind = LineKind::Run;
    return line;
}

}  // namespace records
