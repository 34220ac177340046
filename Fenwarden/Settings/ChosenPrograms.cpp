/*
 * Works out, for a file the user picked, the name under which the filter knows the program.
 * `identity` separates desktop entries from plain programs. A system or Flatpak entry gives its
 * own ID; another entry leads to the program it starts, which `filterName` then names just like a
 * program picked directly. An item that leads to no runnable file gives no name, while a program
 * that cannot be opened or identified goes by its path.
 */
#include "Fenwarden/Settings/ChosenPrograms.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/InstalledApps.h"
#include "Platform/Storage/DesktopEntry.h"
#include "Platform/Storage/FileDescriptor.h"

namespace fenwarden {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view entrySuffix = ".desktop";

bool isEntryName(const fs::path& file) {
    const auto name = file.filename().string();
    // The name ".desktop" alone is no entry, as it would leave nothing for the ID.
    return name.size() > entrySuffix.size() && name.ends_with(entrySuffix);
}

// Needs a name that `isEntryName` accepted, or the subtraction could wrap around.
// "org.example.Mail.desktop" gives "org.example.Mail".
std::string entryID(const fs::path& file) {
    const auto name = file.filename().string();
    return name.substr(0, name.size() - entrySuffix.size());
}

bool isIn(const fs::path& file, const std::vector<fs::path>& folders) {
    // Compares the parent folder as text, so files in subfolders do not count and links are not
    // followed.
    const auto folder = file.parent_path().lexically_normal();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& candidate) { return candidate.lexically_normal() == folder; });
}

// The file itself, links resolved, when it is a regular file that someone
// may run.
std::optional<fs::path> executable(const fs::path& file) {
    std::error_code error;
    auto resolved = fs::canonical(file, error);
    struct stat status {};
    if (error || ::stat(resolved.c_str(), &status) != 0) return std::nullopt;
    // Folders carry execute bits too, hence the test for a regular file. Mode 0744 passes, as 0744
    // & 0111 is 0100; mode 0644 leaves 0 and fails.
    if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) return std::nullopt;
    return resolved;
}

std::optional<fs::path> programOnPath(const std::string& program, const std::vector<fs::path>& searchPath) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        // A relative path with a slash is not searched for, and there is no known folder to start
        // it from.
        if (!program.starts_with('/')) return std::nullopt;
        return executable(program);
    }
    for (const auto& folder : searchPath) {
        // The first folder with a runnable file wins; a file of that name that nobody may run does
        // not stop the search.
        if (auto found = executable(folder / program)) return found;
    }
    return std::nullopt;
}

// The name the filter matches a running program by: a system program's file
// name, the identifier of one of this project's installed programs, else the
// program's path.
std::string filterName(const fs::path& program, const platform::CodeIdentity::Anchors& anchors) {
    platform::FileDescriptor file(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A file may be runnable without being readable; its path then serves as the name.
    if (!file) return program.string();
    // The name never needs the digest of the file's bytes.
    const auto noDigest = [](int, const struct stat&) { return std::optional<std::string>(""); };
    const auto code = platform::CodeIdentity::ofOpenFile(file.get(), program, anchors, noDigest);
    return code && code->identifier ? *code->identifier : program.string();
}

// Read as the filter reads the system's entries: the entry itself, not a
// link to one, that only the system's account can change.
bool isSystemEntry(const fs::path& file, const ChosenPrograms::Places& places) {
    if (!isIn(file, places.anchors.applicationFolders)) return false;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return platform::CodeIdentity::onlyAnchorCanChange(file, status, places.anchors);
}

std::optional<std::string> entryIdentity(const fs::path& file, const ChosenPrograms::Places& places) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto entry = readDesktopEntry(file);
    if (!entry || !entry->execProgram) return std::nullopt;
    // A Flatpak entry starts the shared `flatpak` launcher, so only the entry's ID tells such
    // programs apart. Entries elsewhere, and links in the system's folders, are judged by the
    // program they start.
    if (isSystemEntry(file, places) || isIn(file, places.flatpakExports)) return entryID(file);
    const auto program = programOnPath(*entry->execProgram, places.searchPath);
    if (!program) return std::nullopt;
    return filterName(*program, places.anchors);
}

}  // namespace

ChosenPrograms::Places ChosenPrograms::Places::standard() {
    Places places;
    places.anchors = platform::CodeIdentity::Anchors::standard();
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the base directory rules ask. With "/data" the
    // user's exports are looked for in "/data/flatpak/exports/share/applications".
    const fs::path userData = dataHome && dataHome[0] == '/' ? fs::path(dataHome) : userHomeFolder() / ".local/share";
    places.flatpakExports = {places.anchors.flatpakInstallation / "exports/share/applications",
                             userData / "flatpak/exports/share/applications"};
    places.searchPath = AppNames::context().folders.searchPath;
    return places;
}

std::optional<std::string> ChosenPrograms::identity(const fs::path& item, const Places& places) {
    if (item.empty() || !item.is_absolute()) return std::nullopt;
    // An entry that leads to no program ends here; it is not tried as a program itself, even if
    // its file is executable.
    if (isEntryName(item)) return entryIdentity(item, places);
    const auto program = executable(item);
    if (!program) return std::nullopt;
    return filterName(*program, places.anchors);
}

}  // namespace fenwarden
