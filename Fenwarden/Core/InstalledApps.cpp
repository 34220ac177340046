/*
 * Gathers the desktop entries of the application folders and finds the one that belongs to a
 * program, team, extension identifier or desktop ID. `apps()` keeps its scan in the `AppNames`
 * context, and the lookups by program, team and extension go through it, while `entry()` reads the
 * folders directly. Earlier folders take precedence over later ones.
 */
#include "Fenwarden/Core/InstalledApps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace fs = std::filesystem;

namespace {

constexpr double scanLifetime = 60;
constexpr size_t entryReadLimit = 1 << 20;
constexpr std::string_view entrySuffix = ".desktop";

std::vector<std::string_view> environmentList(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give an empty list. The parts are views, so they
    // must be used before the environment changes.
    return platform::text::splitNonEmpty(value ? value : "", ':');
}

std::optional<fs::path> environmentFolder(const char* name) {
    const char* value = std::getenv(name);
    // A relative path counts as unset, and so does an empty value, whose first character is the
    // terminator.
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

void addOnce(std::vector<fs::path>& folders, const fs::path& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

bool isExecutableFile(const fs::path& file) {
    std::error_code error;
    // Directories can carry the execute permission too, hence the test for a regular file.
    return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<fs::path> resolveProgram(const platform::DesktopEntry& entry, const std::vector<fs::path>& searchPath) {
    // `tryExec` decides alone when present: if it can't be found, `execProgram` isn't tried
    // instead.
    const auto& program = entry.tryExec ? entry.tryExec : entry.execProgram;
    if (!program || program->empty()) return std::nullopt;
    // A name with a slash is taken as written, without checking that the file exists;
    // `appOfProgram` skips it later if `stat` fails.
    if (program->find('/') != std::string::npos) return fs::path(*program);
    for (const auto& folder : searchPath) {
        if (isExecutableFile(folder / *program)) return folder / *program;
    }
    return std::nullopt;
}

bool isEntryName(const fs::path& file) {
    const auto name = file.filename().string();
    // The name must be longer than the suffix, so a file called just ".desktop" is no entry.
    return name.size() > entrySuffix.size() && name.ends_with(entrySuffix);
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // Errors end the listing instead of throwing: a missing folder gives no entries, and a failure
    // midway keeps those already read.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (isEntryName(it->path())) entries.push_back(it->path());
    }
    // Directories list in no fixed order; names give one that repeats.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<InstalledApps::App> scan(const ApplicationFolders& where) {
    std::vector<InstalledApps::App> apps;
    std::set<std::string> seen;
    for (const auto& folder : where.folders) {
        for (const auto& file : entriesOf(folder)) {
            // The name is marked before the file is read, so an entry that can't be parsed still
            // hides files of the same name in later folders.
            if (!seen.insert(file.filename().string()).second) continue;
            const auto entry = readDesktopEntry(file);
            if (!entry) continue;
            apps.push_back({file, InstalledApps::team(file), {}, resolveProgram(*entry, where.searchPath)});
        }
    }
    return apps;
}

bool isUsableDesktopID(std::string_view id) {
    // The id becomes part of a file name: a slash would lead into another folder, and a null
    // character would cut the path short in system calls.
    return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
           id != "." && id != "..";
}

}  // namespace

std::optional<platform::DesktopEntry> readDesktopEntry(const fs::path& file) {
    const auto text = platform::readTextFile(file, entryReadLimit);
    if (!text) return std::nullopt;
    return platform::DesktopEntry::parse(*text);
}

ApplicationFolders ApplicationFolders::fromEnvironment() {
    ApplicationFolders where;
    const auto home = userHomeFolder();
    const auto dataHome = environmentFolder("XDG_DATA_HOME").value_or(home / ".local/share");
    addOnce(where.folders, dataHome / "applications");
    auto dataDirs = environmentList("XDG_DATA_DIRS");
    // These are the defaults the XDG base directory specification gives for an unset or empty
    // list.
    if (dataDirs.empty()) dataDirs = {"/usr/local/share", "/usr/share"};
    for (const auto& folder : dataDirs) {
        if (folder.starts_with('/')) addOnce(where.folders, fs::path(folder) / "applications");
    }
    // Flatpak's folders come last, so an entry of the same name elsewhere wins. If `XDG_DATA_DIRS`
    // already lists them, they keep that earlier place.
    addOnce(where.folders, dataHome / "flatpak/exports/share/applications");
    addOnce(where.folders, "/var/lib/flatpak/exports/share/applications");
    for (const auto folder : environmentList("PATH")) where.searchPath.emplace_back(folder);
    where.language = appLanguage();
    return where;
}

const std::vector<InstalledApps::App>& InstalledApps::apps() {
    auto& context = AppNames::context();
    const double now = platform::Clock::current().uptime();
    // A scan aged exactly 60 is still reused. The returned reference leads into the context, whose
    // list the next scan replaces, so it shouldn't be held across another call.
    if (context.lastScan && now - *context.lastScan <= scanLifetime) return context.installed;
    // Taken before the scan, so the time spent scanning counts towards its age.
    context.lastScan = now;
    context.installed = scan(context.folders);
    return context.installed;
}

std::optional<fs::path> InstalledApps::app(std::string_view extensionIdentifier) {
    for (const auto& app : apps()) {
        if (app.extensions.contains(std::string(extensionIdentifier))) return app.url;
    }
    return std::nullopt;
}

std::optional<fs::path> InstalledApps::appOfTeam(std::string_view team) {
    std::optional<fs::path> only;
    for (const auto& app : apps()) {
        if (app.team != team) continue;
        // A second application of the same team makes the answer ambiguous, so neither is given.
        if (only) return std::nullopt;
        only = app.url;
    }
    return only;
}

std::optional<fs::path> InstalledApps::appOfProgram(const fs::path& program) {
    struct stat wanted {};
    if (::stat(program.c_str(), &wanted) != 0) return std::nullopt;
    for (const auto& app : apps()) {
        struct stat found {};
        // Device and inode identify the file itself, so a program reached through a symbolic or
        // hard link still matches an entry that names another path.
        if (app.program && ::stat(app.program->c_str(), &found) == 0 && found.st_dev == wanted.st_dev &&
            found.st_ino == wanted.st_ino) {
            return app.url;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> InstalledApps::entry(std::string_view desktopID) {
    if (!isUsableDesktopID(desktopID)) return std::nullopt;
    const std::string fileName = std::string(desktopID) + std::string(entrySuffix);
    for (const auto& folder : AppNames::context().folders.folders) {
        const auto file = folder / fileName;
        std::error_code error;
        // Unlike the scan, this goes on to the next folder when a file can't be parsed, and it
        // sees newly added entries without waiting for a rescan.
        if (fs::is_regular_file(file, error) && readDesktopEntry(file)) return file;
    }
    return std::nullopt;
}

// No file has a team here, so `appOfTeam` finds nothing among scanned entries.
std::optional<std::string> InstalledApps::team(const fs::path&) { return std::nullopt; }

}  // namespace fenwarden
