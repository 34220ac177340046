/*
 * Picks an icon source and a path to reveal for a program, both starting from the application that
 * AppNames finds for its bundle. Icon answers are kept in the cache of the AppNames context, while
 * paths are looked up each time.
 */
#include "Fenwarden/Core/ProgramItem.h"

#include "Fenwarden/Core/AppNames.h"

namespace fenwarden {

namespace fs = std::filesystem;

namespace {

// A desktop entry shows its own icon; a desktop without one shows the
// generic one.
ProgramIconSource iconOfEntry(const fs::path& entry) {
    const auto desktopEntry = readDesktopEntry(entry);
    if (desktopEntry && desktopEntry->icon) return {ProgramIconSource::Kind::entryIcon, *desktopEntry->icon};
    return {ProgramIconSource::Kind::genericApplication, {}};
}

bool existsOnDisk(const fs::path& path) {
    // The error_code overload does not throw on a failed check; such a path counts as absent.
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

ProgramIconSource findProgramIcon(const std::string& bundle, const std::optional<std::string>& file) {
    const auto application = AppNames::found(bundle).app;
    if (application && existsOnDisk(*application)) return iconOfEntry(*application);
    // The file is used only when no application was found; one whose entry has vanished goes on to
    // the checks below.
    if (!application && file && existsOnDisk(*file)) return {ProgramIconSource::Kind::file, *file};
    if (SecureConnectionApp::isNative(bundle)) return {ProgramIconSource::Kind::secureConnection, {}};
    return {ProgramIconSource::Kind::genericApplication, {}};
}

ProgramIconSource ProgramItem::icon() const {
    auto& icons = AppNames::context().icons;
    // The key is the bundle alone, so items sharing it share the first answer, whatever their
    // files.
    if (const auto hit = icons.find(bundle); hit != icons.end()) return hit->second;
    auto source = findProgramIcon(bundle, file);
    icons.emplace(bundle, source);
    return source;
}

std::optional<fs::path> ProgramItem::url() const {
    if (auto application = AppNames::found(bundle).app) return application;
    if (file) return fs::path(*file);
    return std::nullopt;
}

}  // namespace fenwarden
