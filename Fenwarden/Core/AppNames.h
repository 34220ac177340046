#pragma once

// Display names of programs and the applications they belong to, by program
// identity (an executable path, an identifier of the system's own VPN, or a
// program or application identifier). Remembers what the daemon reported
// about programs. Main thread only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/InstalledApps.h"
#include "Fenwarden/Core/ProgramIconSource.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {

struct AppNames {
    struct Found {
        std::string name{};
        std::optional<std::filesystem::path> app{};  // the application's desktop entry

        bool operator==(const Found&) const = default;
    };

    // What the daemon reported about a program.
    struct Facts {
        std::optional<std::string> team{};
        std::optional<std::string> path{};
        std::optional<std::string> name{};

        bool operator==(const Facts&) const = default;
    };

    // Every process-wide cache of program names and icons, kept for the life
    // of the process; the learn operations evict what their facts change.
    struct Context {
        ApplicationFolders folders{};
        std::map<std::string, Found, std::less<>> cache{};
        std::map<std::string, Facts, std::less<>> known{};
        std::map<std::string, ProgramIconSource, std::less<>> icons{};
        std::vector<InstalledApps::App> installed{};
        std::optional<double> lastScan{};  // uptime in seconds
    };

    // The application's bundle identifier; its programs' identifiers begin
    // with it and a ".".
    static constexpr std::string_view ownIdentifier = "tech.tavrin.fenwarden";
    // This project's programs: the application and those under its identifier.
    static bool isOwnProgram(std::string_view identity);

    static Context& context();
    // A fresh context over the given folders.
    static void resetForTest(ApplicationFolders folders);

    // Cached.
    static Found found(std::string_view identity);
    // Computed every time.
    static Found lookUp(std::string_view identity);
    static std::optional<std::string> path(std::string_view identity);
    // Whether anything was recorded. Reports never overwrite known facts.
    static bool learn(const std::map<std::string, TrafficReport::ProgramFile>& reportFiles);
    static bool learnStatusPrograms(const std::vector<SecureConnectionApp>& statusPrograms);
    // The entry's name in the application's language, else its file name.
    static std::string bundleName(const std::filesystem::path& app);
};

}  // namespace fenwarden
