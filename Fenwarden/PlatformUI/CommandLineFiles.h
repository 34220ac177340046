#pragma once

#include <filesystem>
#include <vector>

#include <QStringList>

namespace fenwarden {

// The files named by the program's arguments (paths, relative to
// `workingFolder`, or file URLs, as a desktop entry's %U gives them), as
// absolute paths; what names no regular file (folders, missing files, other
// URLs) is left out.
std::vector<std::filesystem::path> openedFiles(const QStringList& arguments,
                                               const std::filesystem::path& workingFolder);

}  // namespace fenwarden
