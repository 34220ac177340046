/*
 * Checks how folders are derived from environment variables, the executable's path and the build
 * tree. Paths receives all three from outside, so the tests pass made-up values and leave the real
 * environment alone; the last test uses the shared instance of the running process instead. The
 * folders are compared as paths, without being created.
 */
#include "Platform/Storage/Paths.h"

#include <map>

#include <gtest/gtest.h>

#include "BuildPaths.h"

using platform::Paths;
namespace fs = std::filesystem;

namespace {

// Builds Paths over a fixed set of variables. The map moves into the lookup function, which thus
// owns it for as long as Paths keeps the function. A name not in the map reads as unset, and
// std::less<> lets the map be searched by string_view.
Paths pathsWith(std::map<std::string, std::string, std::less<>> variables, fs::path executable = "/usr/bin/fenwarden",
                std::optional<Paths::BuildTree> buildTree = std::nullopt) {
    return Paths(
        [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        std::move(executable), std::move(buildTree));
}

}  // namespace

TEST(Paths, DaemonFoldersHonourTheirOverrides) {
    // An override set to empty text counts as not set.
    auto defaults = pathsWith({{"FENWARDEN_STATE_DIR", ""}});
    EXPECT_EQ(defaults.stateFolder(), "/var/lib/fenwarden");
    EXPECT_EQ(defaults.runtimeFolder(), "/run/fenwarden");
    EXPECT_EQ(defaults.configurationFolder(), "/etc/fenwarden");

    auto overridden = pathsWith({{"FENWARDEN_STATE_DIR", "/tmp/state"},
                                 {"FENWARDEN_RUNTIME_DIR", "/tmp/run"},
                                 {"FENWARDEN_CONFIG_DIR", "/tmp/config"}});
    EXPECT_EQ(overridden.stateFolder(), "/tmp/state");
    EXPECT_EQ(overridden.runtimeFolder(), "/tmp/run");
    EXPECT_EQ(overridden.configurationFolder(), "/tmp/config");
}

TEST(Paths, ApplicationFoldersFollowTheXDGBaseFolders) {
    // XDG folders count only when absolute: the empty one and "relative/cache" both fall back to
    // the folder below HOME.
    auto defaults = pathsWith({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "relative/cache"}});
    EXPECT_EQ(defaults.applicationSupportFolder(), "/home/ann/.local/share/fenwarden");
    EXPECT_EQ(defaults.cachesFolder(), "/home/ann/.cache/fenwarden");
    EXPECT_EQ(defaults.userDefaultsFile(), "/home/ann/.config/fenwarden/defaults.json");

    auto overridden = pathsWith({{"HOME", "/home/ann"},
                                 {"XDG_DATA_HOME", "/data"},
                                 {"XDG_CACHE_HOME", "/cache"},
                                 {"XDG_CONFIG_HOME", "/config"}});
    EXPECT_EQ(overridden.applicationSupportFolder(), "/data/fenwarden");
    EXPECT_EQ(overridden.cachesFolder(), "/cache/fenwarden");
    EXPECT_EQ(overridden.userDefaultsFile(), "/config/fenwarden/defaults.json");

    // Without HOME the account's home folder is used.
    EXPECT_TRUE(pathsWith({}).cachesFolder().is_absolute());
}

TEST(Paths, TheRuntimeFolderIsBelowAnAbsoluteXDGRuntimeFolderElseInTheCaches) {
    EXPECT_EQ(pathsWith({{"XDG_RUNTIME_DIR", "/run/user/1000"}}).applicationRuntimeFolder(), "/run/user/1000/fenwarden");
    // None of these is absolute; "~/run" is not expanded, since that is a shell's work.
    for (const char* runtime : {"", "run/user/1000", "~/run"}) {
        SCOPED_TRACE(runtime);
        EXPECT_EQ(pathsWith({{"HOME", "/home/ann"}, {"XDG_RUNTIME_DIR", runtime}}).applicationRuntimeFolder(),
                  "/home/ann/.cache/fenwarden/run");
    }
    // The fallback follows an overridden cache folder too, not just the default one.
    EXPECT_EQ(pathsWith({{"HOME", "/home/ann"}, {"XDG_CACHE_HOME", "/cache"}}).applicationRuntimeFolder(),
              "/cache/fenwarden/run");
}

TEST(Paths, FindsResourcesBesideTheInstallationOrInTheSourceTree) {
    // The build folder comes first, then the source folder that contains it.
    Paths::BuildTree tree{"/src/fenwarden/build", "/src/fenwarden"};
    EXPECT_EQ(pathsWith({}, "/usr/bin/fenwarden-filter", tree).resourcesFolder(), "/usr/share/fenwarden");
    // An installed program finds its resources relative to itself: the "bin" folder is exchanged
    // for "share/fenwarden", so any prefix works.
    EXPECT_EQ(pathsWith({}, "/opt/fw/bin/fenwarden", tree).resourcesFolder(), "/opt/fw/share/fenwarden");
    // From libexec the program lies one folder deeper, and the prefix is still /usr.
    EXPECT_EQ(pathsWith({}, "/usr/libexec/fenwarden/fenwarden-filter", tree).resourcesFolder(),
              "/usr/share/fenwarden");
    EXPECT_EQ(pathsWith({}, "/usr/bin/fenwarden", tree).builtResourcesFolder(), std::nullopt);
    // Inside the build tree there are two places: built resources in the build folder, and the
    // others in the source tree, as the next check shows.
    EXPECT_EQ(pathsWith({}, "/src/fenwarden/build/Fenwarden/fenwarden", tree).builtResourcesFolder(),
              "/src/fenwarden/build/Resources");
    EXPECT_EQ(pathsWith({}, "/src/fenwarden/build/FilterExtension/fenwarden-filter", tree).resourcesFolder(),
              "/src/fenwarden/Resources");
    // "build2" begins with the same letters as "build" but is a different folder, so the
    // comparison has to go by whole path components. The program then counts as installed below
    // build2.
    EXPECT_EQ(pathsWith({}, "/src/fenwarden/build2/bin/fenwarden", tree).resourcesFolder(),
              "/src/fenwarden/build2/share/fenwarden");
}

TEST(Paths, TheProcessFindsItsOwnSourceTree) {
    const Paths& paths = Paths::shared();
    EXPECT_TRUE(paths.executable().is_absolute());
    // The source folder is made canonical because the configured path may contain links that the
    // process's own path does not.
    EXPECT_EQ(paths.resourcesFolder(), fs::weakly_canonical(FENWARDEN_SOURCE_DIR) / "Resources");
}
