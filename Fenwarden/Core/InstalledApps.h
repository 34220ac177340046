#pragma once

// The applications installed for the user: the desktop entries of the XDG
// application folders and of Flatpak's exports. An application is known by
// its desktop entry's path.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Storage/DesktopEntry.h"

namespace fenwarden {

// Where applications and programs are found, and the language their names
// are shown in. Read from the environment once; tests give their own.
struct ApplicationFolders {
    // In order of precedence: an entry hides those of the same name after it.
    std::vector<std::filesystem::path> folders{};
    std::vector<std::filesystem::path> searchPath{};  // PATH
    std::string language{};

    static ApplicationFolders fromEnvironment();
};

// Empty when the file cannot be read or has no "[Desktop Entry]" group.
std::optional<platform::DesktopEntry> readDesktopEntry(const std::filesystem::path& file);

struct InstalledApps {
    struct App {
        std::filesystem::path url{};  // the desktop entry
        std::optional<std::string> team{};
        std::set<std::string> extensions{};
        // The file the entry starts: its "TryExec", else the program of its
        // "Exec", found through PATH when it names no folder.
        std::optional<std::filesystem::path> program{};

        bool operator==(const App&) const = default;
    };

    // Scanned again when the last scan is more than 60 s old.
    static const std::vector<App>& apps();
    // The first application holding the extension (none do here).
    static std::optional<std::filesystem::path> app(std::string_view extensionIdentifier);
    // The only application of the team, when exactly one has it.
    static std::optional<std::filesystem::path> appOfTeam(std::string_view team);
    // The application whose program is the file at `program`.
    static std::optional<std::filesystem::path> appOfProgram(const std::filesystem::path& program);
    // The entry named by a desktop-file id ("org.example.Editor"), the first
    // of the folders that holds one.
    static std::optional<std::filesystem::path> entry(std::string_view desktopID);
    // Programs carry no signing team here.
    static std::optional<std::string> team(const std::filesystem::path& url);
};

}  // namespace fenwarden
