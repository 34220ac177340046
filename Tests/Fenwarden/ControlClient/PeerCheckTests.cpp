/*
 * Checks how the client decides which program it is talking to and under which service name it
 * looks for it. The identity lookup gets its facts as functions, so the table can play processes
 * and folders that a test can't easily create, while a separate test runs the standard facts on
 * its own process. The service name comes from the manifest, with a name built from the team as
 * the fallback.
 */
#include "Fenwarden/ControlClient/PeerCheck.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/ControlClient/ServiceName.h"

namespace fenwarden::testing {
namespace {

// Only the path is filled in, which is enough to see whether an identity came from the process or
// from the installed daemon.
platform::CodeIdentity named(std::string path) {
    platform::CodeIdentity identity;
    identity.path = std::move(path);
    return identity;
}

// A readable program settles the matter by itself, even for user 1000 and a folder that isn't
// root's. Otherwise both user 0 and a root folder are needed before the installed daemon's
// identity stands in; if either is lacking, or the user is unknown, there is no identity.
TEST(PeerCheckTest, AnUnreadableDaemonIsTrustedOnlyAsRootBehindARootFolder) {
    const struct {
        const char* name;
        std::optional<platform::CodeIdentity> program;
        std::optional<uid_t> user;
        bool rootFolder;
        std::optional<std::string> identifiedAs;
    } rows[] = {
        {"readable program: its own identity", named("/proc-read"), uid_t(1000), false, "/proc-read"},
        {"root behind a root folder: the installed daemon", std::nullopt, uid_t(0), true, "/installed"},
        {"not root", std::nullopt, uid_t(1000), true, std::nullopt},
        {"a folder others may write", std::nullopt, uid_t(0), false, std::nullopt},
        {"the process is gone", std::nullopt, std::nullopt, true, std::nullopt},
    };
    for (const auto& row : rows) {
        // The functions refer to the current row, so the lookup must not outlive this turn of the
        // loop. They ignore the process number and descriptor, which makes 1234 and 5 arbitrary.
        const auto lookup = daemonIdentityLookup({
            .programOf = [&](pid_t, int) { return row.program; },
            .userOf = [&](pid_t, int) { return row.user; },
            .socketFolderIsRoots = [&] { return row.rootFolder; },
            .installedDaemon = [] { return std::optional(named("/installed")); },
        });
        const auto identity = lookup(1234, 5);
        EXPECT_EQ(identity ? std::optional(identity->path.string()) : std::nullopt, row.identifiedAs) << row.name;
    }
}

TEST(PeerCheckTest, TheStandardFactsReadThisProcess) {
    const auto facts = PeerFacts::standard();
    // The test's own process, pinned by no pidfd: it cannot be shown to still run.
    EXPECT_EQ(facts.userOf(getpid(), -1), std::nullopt);
    // Unlike the user, the program is still read without a pidfd.
    EXPECT_TRUE(facts.programOf(getpid(), -1));
}

// The manifest's name wins only if it is a string inside a NetworkExtension object. A missing key,
// the number 7 or a string in the object's place leads to the fallback and not to an error.
TEST(ServiceNameTest, TheManifestNamesTheServiceElseTheTeamDoes) {
    const std::string fallback = "TEAM123456.tech.tavrin.fenwarden.filter";
    auto manifest = [](const char* json) { return platform::BundleInfo::fromJSON(nlohmann::json::parse(json)); };
    const struct {
        const char* name;
        std::optional<platform::BundleInfo> manifest;
        std::string expected;
    } rows[] = {
        {"present", manifest(R"({"NetworkExtension":{"NEMachServiceName":"T.filter"}})"), "T.filter"},
        {"no manifest", std::nullopt, fallback},
        {"without the key", manifest(R"({"NetworkExtension":{}})"), fallback},
        {"of another type", manifest(R"({"NetworkExtension":{"NEMachServiceName":7}})"), fallback},
        {"not an object", manifest(R"({"NetworkExtension":"T.filter"})"), fallback},
    };
    for (const auto& row : rows) EXPECT_EQ(machServiceName(row.manifest, "TEAM123456"), row.expected) << row.name;
}

}  // namespace
}  // namespace fenwarden::testing
