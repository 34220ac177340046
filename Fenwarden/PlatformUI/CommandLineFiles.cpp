/*
 * Turns program arguments into absolute paths of existing regular files, in argument order and
 * with duplicates kept.
 */
#include "Fenwarden/PlatformUI/CommandLineFiles.h"

#include <QUrl>

namespace fenwarden {

namespace {

// An empty path marks a URL that is not local; openedFiles skips it, since joined to the working
// folder it would name the folder itself.
std::filesystem::path argumentPath(const QString& argument) {
    if (argument.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        return url.isLocalFile() ? url.toLocalFile().toStdString() : std::string();
    }
    return argument.toStdString();
}

}  // namespace

std::vector<std::filesystem::path> openedFiles(const QStringList& arguments,
                                               const std::filesystem::path& workingFolder) {
    std::vector<std::filesystem::path> files;
    for (const QString& argument : arguments) {
        const std::filesystem::path path = argumentPath(argument);
        if (path.empty()) continue;
        // An absolute argument replaces the working folder in the join; ../a.txt from /home/u
        // becomes /home/a.txt.
        const auto absolute = (workingFolder / path).lexically_normal();
        std::error_code error;
        if (std::filesystem::is_regular_file(absolute, error)) files.push_back(absolute);
    }
    return files;
}

}  // namespace fenwarden
