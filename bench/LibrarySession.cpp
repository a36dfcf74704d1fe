#include "bench/LibrarySession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchStats.h"
#include "bench/SessionKinds.h"
#include "tests/support/PackageFiles.h"

namespace {

namespace fs = std::filesystem;

// The library's other package: the boxes' OUI and hardware, another model. Its folder sorts
// before the boxes' package, so that each choice passes it over.
constexpr std::string_view OtherDescriptor = "001A2B\r\nNLX-0900\r\n01.02\r\n01.06\r\n";
constexpr const char* OtherFolder = "nlx0900";
constexpr const char* BoxesFolder = "nlx1000";

// How many of the turn's lines received the boxes' own model's image whole, and how many the
// other model's.
struct Images {
    int own = 0;
    int other = 0;
};

Images Received(const Session& session, const Turn& turn, const std::string& otherSent) {
    Images images;
    for (std::size_t i = 0; i < turn.seconds.size(); ++i) {
        // A line whose time counts received exactly what an upgrade of the boxes' image sends.
        if (turn.seconds[i] > 0) {
            ++images.own;
        } else if (support::ReadBytes(session.work / (turn.name + "-received.bin." +
                                                      std::to_string(i + 1))) == otherSent) {
            ++images.other;
        }
    }
    return images;
}

// The turn's box records (the station's summary line aside) of boxes upgraded with the boxes'
// package: with a library, those that name the library and the package chosen from it; on the
// package alone, those that name no library.
int UpgradedWithTheirPackage(const fs::path& records, bool fromLibrary) {
    std::ifstream in(records);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (record.contains("station") || record["outcome"].toString() != "upgraded") {
            continue;
        }
        const QString folder = record["package"].toObject()["folder"].toString();
        count += fromLibrary
                     ? record["library"].isString() && folder.endsWith(QString("/") + BoxesFolder)
                     : !record.contains("library");
    }
    return count;
}

double PerBox(double seconds, int boxes) {
    return 1000 * seconds / boxes;
}

}  // namespace

bool LibrarySession(Session& session, int boxes, int turns) {
    // The other model's image is as long as the boxes' and differs from it throughout, so that
    // only the bytes tell a box that was given the wrong one.
    const fs::path library = session.work / "library";
    const std::string other = support::PatternImage(session.rom.size(), 1);
    if (!support::WritePackage(library / OtherFolder, OtherDescriptor, other) ||
        !support::WritePackage(library / BoxesFolder, support::DemoDescriptor, session.rom)) {
        std::printf("  the library cannot be written in %s\n", library.c_str());
        return false;
    }
    const std::string otherSent = support::SentPart(other);
    std::printf("  library %s: %s (the boxes' model) and %s (model NLX-0900, another image)\n",
                library.c_str(), BoxesFolder, OtherFolder);

    std::vector<Kind> kinds = {Kind("one package:"), Kind("a library of 2 packages:")};
    for (int t = 1; t <= turns; ++t) {
        // Every other turn the other way round, so that a drift of the load falls on both.
        for (const bool fromLibrary : {t % 2 == 0, t % 2 == 1}) {
            // Without a folder the station reads its working folder, the boxes' package.
            fs::path records;
            const StationSetup setup{
                1, boxes, false, [&](int, const std::string& turn) {
                    records = session.work / (turn + "-records.jsonl");
                    std::vector<std::string> more = {"--record", records.string()};
                    if (fromLibrary) {
                        more.push_back(library.string());
                    }
                    return more;
                }};
            const Turn turn = StationTurn(session, setup);
            Kind& kind = kinds[fromLibrary ? 1 : 0];
            PrintTurn(kind.label, t, turn, session.limit);
            const Images images = Received(session, turn, otherSent);
            const int recorded = UpgradedWithTheirPackage(records, fromLibrary);
            std::printf(
                "    the boxes' own model's image whole on %d of %d lines, the other model's on "
                "%d; %d records of boxes upgraded with %s; CPU a box %.1f ms (the station's own "
                "process %.1f ms a box), the turn %.2f s\n",
                images.own, boxes, images.other, recorded,
                fromLibrary ? "the package chosen from the library" : "the package alone",
                PerBox(turn.cpuSeconds, boxes), PerBox(turn.ownCpuSeconds, boxes),
                turn.wallSeconds);
            kind.Add(turn);
            kind.ok = kind.ok && images.own == boxes && recorded == boxes;
        }
    }
    PrintKinds(kinds, session.limit, "on one package");
    for (const Kind& kind : kinds) {
        std::printf(
            "  %-28s the station and its runs %.1f ms of CPU a box, the station's own process "
            "%.1f ms a box, the turn %.2f s (medians of the turns)\n",
            kind.label, PerBox(Median(kind.cpuSeconds), boxes),
            PerBox(Median(kind.ownSeconds), boxes), Median(kind.wallSeconds));
    }
    const double more = Median(kinds[1].cpuSeconds) - Median(kinds[0].cpuSeconds);
    std::printf(
        "  the library against one package: %+.1f ms of CPU a box, the median box %+.4f s on "
        "the line\n",
        PerBox(more, boxes), Median(kinds[1].seconds) - Median(kinds[0].seconds));
    return kinds[0].ok && kinds[1].ok;
}
