#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The folders of the daemon and of the application, from the environment and
// the executable's place.
class Paths {
public:
    // Answers the value of an environment variable, empty when unset.
    using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

    // A build tree and the source tree it was configured from.
    struct BuildTree {
        std::filesystem::path build;
        std::filesystem::path source;
    };

    Paths(EnvironmentLookup environment, std::filesystem::path executable, std::optional<BuildTree> buildTree);

    // The process's environment, its executable and the build tree it was
    // built in.
    static const Paths& shared();
    // The process's own environment, as an `EnvironmentLookup`.
    static std::optional<std::string> processVariable(std::string_view name);

    // The daemon's files: FENWARDEN_STATE_DIR, else /var/lib/fenwarden.
    std::filesystem::path stateFolder() const;
    // The control sockets: FENWARDEN_RUNTIME_DIR, else /run/fenwarden.
    std::filesystem::path runtimeFolder() const;
    // The saved filter and DNS-proxy configurations, root-owned:
    // FENWARDEN_CONFIG_DIR, else /etc/fenwarden.
    std::filesystem::path configurationFolder() const;

    // The application's files under the XDG base folders; a variable that is
    // unset, empty or relative falls back to its default below the home
    // folder.
    std::filesystem::path applicationSupportFolder() const;  // $XDG_DATA_HOME/fenwarden
    std::filesystem::path cachesFolder() const;              // $XDG_CACHE_HOME/fenwarden
    std::filesystem::path userDefaultsFile() const;          // $XDG_CONFIG_HOME/fenwarden/defaults.json
    // The application's own files of one login session (its instance socket,
    // notification registry and attachments): $XDG_RUNTIME_DIR/fenwarden when
    // XDG_RUNTIME_DIR is an absolute path, else the caches folder's "run".
    // Whoever writes there makes it 0700 and keeps it private.
    std::filesystem::path applicationRuntimeFolder() const;

    // The read-only resources: the source tree's Resources/ for an executable
    // inside the build tree, else <prefix>/share/fenwarden for an executable
    // in <prefix>/bin (or any folder beside share/) or in
    // <prefix>/libexec/fenwarden.
    std::filesystem::path resourcesFolder() const;
    // Resources that the build makes rather than the source tree holds: the
    // build tree's Resources/, for an executable inside the build tree only.
    std::optional<std::filesystem::path> builtResourcesFolder() const;

    const std::filesystem::path& executable() const { return executablePath; }

private:
    bool runsFromBuildTree() const;
    std::optional<std::string> variable(std::string_view name) const;
    std::filesystem::path home() const;
    std::filesystem::path xdgFolder(std::string_view variableName, std::string_view defaultBelowHome) const;

    EnvironmentLookup environment;
    std::filesystem::path executablePath;
    std::optional<BuildTree> buildTree;
};

}  // namespace platform
