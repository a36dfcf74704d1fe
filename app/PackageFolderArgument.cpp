#include "app/PackageFolderArgument.h"

#include <QFileInfo>
#include <system_error>

#include "package/Library.h"
#include "package/PackageConstants.h"

namespace fs = std::filesystem;

namespace {

// A name as text for a message.
QString Shown(const fs::path& name) {
#ifdef _WIN32
    return QString::fromStdWString(name.native());
#else
    return QString::fromLocal8Bit(name.native());
#endif
}

}  // namespace

std::optional<fs::path> ReadFolderArgument(const QString& argument, QString& problem) {
    return ReadFolderArgument(QFileInfo(argument).filesystemFilePath(), problem);
}

std::optional<fs::path> ReadFolderArgument(const fs::path& given, QString& problem) {
    const QString argument = Shown(given);
    if (given.empty()) {
        problem = QStringLiteral(
            "the package folder is an empty text: give the folder that holds "
            "install.inc and rom.bin");
        return std::nullopt;
    }
    std::error_code error;
    const fs::file_status status = fs::status(given, error);
    if (status.type() == fs::file_type::not_found) {
        problem = QStringLiteral("the package folder '%1' does not exist").arg(argument);
        return std::nullopt;
    }
    if (error) {
        problem = QStringLiteral("the package folder '%1' cannot be reached: %2")
                      .arg(argument, QString::fromStdString(error.message()));
        return std::nullopt;
    }
    if (!fs::is_directory(status)) {
        problem = QStringLiteral(
                      "'%1' is not a folder: give the folder that holds install.inc and "
                      "rom.bin")
                      .arg(argument);
        return std::nullopt;
    }
#ifdef _WIN32
    // Windows keeps the current folder as it was named, made absolute, without a separator at its
    // end; links are not followed.
    fs::path folder = fs::absolute(given, error).lexically_normal();
    if (!error && !folder.has_filename() && folder != folder.root_path()) {
        folder = folder.parent_path();
    }
#else
    // The current folder of a process is the folder itself: links on the way are resolved.
    const fs::path folder = fs::canonical(given, error);
#endif
    if (error) {
        problem = QStringLiteral("the package folder '%1' cannot be reached: %2")
                      .arg(argument, QString::fromStdString(error.message()));
        return std::nullopt;
    }
    return folder;
}

bool HoldsPackage(const fs::path& folder) {
    std::error_code error;
    // A library of packages holds them too.
    return fs::symlink_status(folder / package::DescriptorFileName, error).type() !=
               fs::file_type::not_found ||
           package::IsLibraryFolder(folder);
}
