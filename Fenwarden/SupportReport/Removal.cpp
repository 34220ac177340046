/*
 * Builds the two alerts around a removal and erases the application's files. removedDataItems
 * names the paths and removeItems deletes what it is given by path, while emptyOwnFolder opens its
 * folder, checks what it opened and passes the descriptor to a recursive helper. No state is
 * shared. A failed deletion is passed over, so one stubborn entry doesn't keep the others from
 * being tried.
 */
#include "Fenwarden/SupportReport/Removal.h"

#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr const char* productName = "Fenwarden";

// Removes every entry of the open folder `folder`; the descriptor stays open.
// Entries are reached through their folder's descriptor only, so a folder
// swapped for a link on the way is never followed.
void removeEntriesAt(int folder) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so the listing runs on a
    // duplicate and `folder` stays usable for the unlinkat calls below.
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* entries = ::fdopendir(listed);
    if (!entries) {
        ::close(listed);
        return;
    }
    // The names are gathered first because readdir makes no promise about entries that change
    // while the folder is being read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    for (const auto& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0) continue;
        const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        // AT_REMOVEDIR works on empty folders only, so the contents go first. Each level of
        // nesting holds one descriptor open meanwhile.
        removeEntriesAt(child);
        ::close(child);
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Alert removalAlert() {
    return Alert{
        .message = platform::localizedFormat(platform::localized("Remove %@ from this Mac?"), productName),
        .informativeText = platform::localized(
            "The filter will be turned off, and the system extension will be removed along with the settings and "
            "lists. The program itself can then be deleted in the Finder."),
        .buttons = {{.title = platform::localized("Remove"), .isDefault = true, .destructive = true},
                    {.title = platform::localized("Cancel"), .cancel = true}},
        .style = Alert::Style::warning,
    };
}

Alert removedNotice() {
    return Alert{
        .message = platform::localized("The system extension is removed"),
        .informativeText = platform::localized("The program itself can now be deleted in the Finder."),
        .buttons = {{.title = platform::localized("Show in Finder"), .isDefault = true},
                    {.title = platform::localized("Done"), .cancel = true}},
        .style = Alert::Style::informational,
    };
}

std::vector<std::filesystem::path> removedDataItems(const platform::Paths& paths) {
    return {paths.applicationSupportFolder() / "Lists", paths.applicationSupportFolder() / "Backup",
            paths.cachesFolder()};
}

void removeItems(const std::vector<std::filesystem::path>& items) {
    // With an error_code remove_all doesn't throw on a file system error, and a missing item isn't
    // an error.
    for (const auto& item : items) {
        std::error_code ignored;
        std::filesystem::remove_all(item, ignored);
    }
}

void emptyOwnFolder(const std::filesystem::path& folder) {
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return;
    struct stat status {};
    // The check reads the opened descriptor, not the path, so it concerns the same folder that is
    // then emptied.
    if (::fstat(opened, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()) {
        removeEntriesAt(opened);
    }
    ::close(opened);
}

}  // namespace fenwarden
