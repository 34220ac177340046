/*
 * Works out from the environment, the home folder and the executable's location where the daemon
 * and the application keep their files. Variables are read through `variable`, which treats an
 * empty value as unset, and are looked up again on each call; only the executable's path and the
 * build tree are fixed at construction. The user's folders go through `xdgFolder` and, without a
 * usable variable, `home`. The resource folders depend on `runsFromBuildTree`. Paths are only
 * computed here; no folder is created.
 */
#include "Platform/Storage/Paths.h"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "BuildPaths.h"

namespace platform {

namespace {

constexpr std::string_view productFolder = "fenwarden";

std::filesystem::path processExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::filesystem::path passwordHome() {
    // The answer is -1 when the system sets no limit, hence the fixed size below.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry is no error: the call then returns 0 and leaves `found` null, so
    // both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return "/";
    return found->pw_dir;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compared by whole components: against /b/build, /b/build/bin/x gives bin/x and is inside,
    // while /b/build2/x gives ../build2/x and is not. An empty path has no relative form to an
    // absolute folder, so it counts as outside.
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// The executable's path comes with links resolved; the build folder is
// resolved the same way so that the two compare.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path : canonical;
}

}  // namespace

Paths::Paths(EnvironmentLookup environment, std::filesystem::path executable, std::optional<BuildTree> buildTree)
    : environment(std::move(environment)), executablePath(std::move(executable)), buildTree(std::move(buildTree)) {}

std::optional<std::string> Paths::processVariable(std::string_view name) {
    // A string_view need not end in a null byte, which getenv requires, so the name is copied.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

const Paths& Paths::shared() {
    // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
    static const Paths* const paths =
        new Paths(processVariable, processExecutable(),
                  BuildTree{resolved(FENWARDEN_BUILD_DIR), resolved(FENWARDEN_SOURCE_DIR)});
    return *paths;
}

std::optional<std::string> Paths::variable(std::string_view name) const {
    auto value = environment(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path Paths::home() const {
    if (auto home = variable("HOME")) return *home;
    return passwordHome();
}

std::filesystem::path Paths::xdgFolder(std::string_view variableName, std::string_view defaultBelowHome) const {
    auto value = variable(variableName);
    // The base-directory rules ignore relative values.
    if (value && std::filesystem::path(*value).is_absolute()) return *value;
    return home() / defaultBelowHome;
}

std::filesystem::path Paths::stateFolder() const {
    return variable("FENWARDEN_STATE_DIR").value_or("/var/lib/fenwarden");
}

std::filesystem::path Paths::runtimeFolder() const {
    return variable("FENWARDEN_RUNTIME_DIR").value_or("/run/fenwarden");
}

std::filesystem::path Paths::configurationFolder() const {
    return variable("FENWARDEN_CONFIG_DIR").value_or("/etc/fenwarden");
}

std::filesystem::path Paths::applicationSupportFolder() const {
    return xdgFolder("XDG_DATA_HOME", ".local/share") / productFolder;
}

std::filesystem::path Paths::applicationRuntimeFolder() const {
    const auto runtime = variable("XDG_RUNTIME_DIR");
    if (!runtime || !runtime->starts_with('/')) return cachesFolder() / "run";
    return std::filesystem::path(*runtime) / productFolder;
}

std::filesystem::path Paths::cachesFolder() const { return xdgFolder("XDG_CACHE_HOME", ".cache") / productFolder; }

std::filesystem::path Paths::userDefaultsFile() const {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / productFolder / "defaults.json";
}

std::filesystem::path Paths::resourcesFolder() const {
    if (runsFromBuildTree()) return buildTree->source / "Resources";
    // /usr/bin/x gives /usr/bin, then /usr/share/fenwarden. /usr/libexec/fenwarden/x is first cut
    // back to /usr/libexec and so ends at the same folder.
    auto folder = executablePath.parent_path();
    // Helpers of the product live one level deeper, in <prefix>/libexec/fenwarden.
    if (folder.filename() == productFolder && folder.parent_path().filename() == "libexec")
        folder = folder.parent_path();
    return folder.parent_path() / "share" / productFolder;
}

std::optional<std::filesystem::path> Paths::builtResourcesFolder() const {
    if (!runsFromBuildTree()) return std::nullopt;
    return buildTree->build / "Resources";
}

bool Paths::runsFromBuildTree() const { return buildTree && isInside(executablePath, buildTree->build); }

}  // namespace platform
