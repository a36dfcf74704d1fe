/*
 * Computes and checks SHA-256 digests of package images. ImageSha256 gives the lower-case hex
 * digest. ArgumentText and ReadArgument write and read an ExpectedImage as 64 hex digits,
 * optionally followed by ":" and a package name. CheckImages checks a library against the expected
 * images: it throws PackageError on the first package that is gone or changed, then removes from
 * the library every package nobody expects.
 */
#include "session/ImageDigest.h"

#include <QCryptographicHash>
#include <algorithm>

namespace digest {

namespace {

constexpr qsizetype HexDigits = 64;

std::string Named(const std::string& package) {
    // An empty package name is a folder that is itself a package, named by its image alone.
    return package.empty() ? std::string("rom.bin")
                           : "Package " + package::EscapeControlBytes(package) + ": rom.bin";
}

}  // namespace

std::string ImageSha256(std::span<const std::uint8_t> image) {
    return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(image.data()),
                                                   static_cast<qsizetype>(image.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

QString ArgumentText(const ExpectedImage& image) {
    QString text = QString::fromStdString(image.sha256);
    if (!image.package.empty()) {
        text += ':' + QString::fromStdString(image.package);
    }
    return text;
}

bool ReadArgument(const QString& text, ExpectedImage& image) {
    // Only lower-case hex passes, so an upper-case digest is refused.
    const QString hex = text.left(HexDigits);
    if (hex.size() != HexDigits || !std::all_of(hex.begin(), hex.end(), [](QChar c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return false;
    }
    // After the 64 digits there must be nothing, or ":" followed by at least one character. A
    // trailing ":" alone is refused.
    if (text.size() > HexDigits && (text[HexDigits] != ':' || text.size() == HexDigits + 1)) {
        return false;
    }
    image.sha256 = hex.toStdString();
    // For exactly 64 characters, mid past the end gives an empty name. `image` is changed only on
    // success.
    image.package = text.mid(HexDigits + 1).toStdString();
    return true;
}

void CheckImages(package::Library& library, const std::vector<ExpectedImage>& expected) {
    if (expected.empty()) {
        return;
    }
    for (const ExpectedImage& image : expected) {
        const auto found =
            std::find_if(library.Packages.begin(), library.Packages.end(),
                         [&](const package::LibraryPackage& p) { return p.Name == image.package; });
        if (found == library.Packages.end()) {
            throw package::PackageError(Named(image.package) +
                                        " is gone since the station read it");
        }
        // Hashes the image the library holds now and compares it with the digest the station read
        // at its start.
        if (ImageSha256(found->Image) != image.sha256) {
            throw package::PackageError(Named(image.package) +
                                        " changed since the station read it");
        }
    }
    // Runs only after every expected image was found and matched, so a refused library is never
    // trimmed.
    std::erase_if(library.Packages, [&](const package::LibraryPackage& p) {
        return std::none_of(expected.begin(), expected.end(),
                            [&](const ExpectedImage& image) { return image.package == p.Name; });
    });
}

}  // namespace digest
