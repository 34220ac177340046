/*
 * Checks which pairs of an app and a program count as the system's network sign-in, either its
 * connectivity check or its sign-in window. found() takes both identities and a process table, and
 * for a window it also names the owning process if that is still running. The first test covers
 * pairs that yield no owner, the second uses a live child process.
 */
#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"

#include <gtest/gtest.h>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Processes/Process.h"
#include "Support/TestProcess.h"

using fenwarden::AppIdentity;
using Found = fenwarden::NetworkSignIn::Found;
using Part = fenwarden::NetworkSignIn::Found::Part;
constexpr auto found = [](const auto& app, const auto& program, const auto& table) {
    return fenwarden::NetworkSignIn::found(app, program, table);
};
using fenwarden::TunnelGuard;

namespace {

// The defaults describe a system program without a process id, so a row spells out only what it
// varies.
AppIdentity identity(std::optional<std::string> identifier, bool system = true, std::optional<int32_t> pid = {}) {
    AppIdentity identity;
    identity.identifier = std::move(identifier);
    identity.isApple = system;
    identity.pid = pid;
    return identity;
}

// Both sides must fit: NetworkManager with systemd-resolved is a check, but with
// WebKitNetworkProcess it is nothing. A right name without the system flag does not count either.
// The id 0x3fffffff lies above the largest process id Linux gives out, so no running process can
// have it.
TEST(NetworkSignInTest, TheSystemsSignInProgramsAreRecognisedByNameAndMaker) {
    const fenwarden::SystemProcesses processes;
    struct Row {
        const char* label;
        AppIdentity app, program;
        std::optional<Found> found;
    } rows[] = {
        {"probe through the resolver", identity("NetworkManager"), identity("systemd-resolved"),
         Found{Part::check, std::nullopt}},
        {"probe itself", identity("NetworkManager"), identity("NetworkManager"), Found{Part::check, std::nullopt}},
        {"probe app with the web process", identity("NetworkManager"), identity("WebKitNetworkProcess"),
         std::nullopt},
        {"window without a process", identity("gnome-shell-portal-helper"), identity("WebKitNetworkProcess"),
         Found{Part::window, std::nullopt}},
        {"window process gone", identity("gnome-shell-portal-helper", true, 0x3fffffff),
         identity("systemd-resolved"), Found{Part::window, std::nullopt}},
        {"app without identifier", identity(std::nullopt), identity("NetworkManager"), std::nullopt},
        {"program without identifier", identity("NetworkManager"), identity(std::nullopt), std::nullopt},
        {"app not a system program", identity("NetworkManager", false), identity("NetworkManager"), std::nullopt},
        {"program not a system program", identity("gnome-shell-portal-helper"),
         identity("WebKitNetworkProcess", false), std::nullopt},
        {"another program", identity("firefox"), identity("firefox"), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(found(row.app, row.program, processes), row.found) << row.label;
}

// The web networking process's flow: its app is the window above it, a
// running process named by its id and start time.
TEST(NetworkSignInTest, ARunningWindowIsNamedByItsProcessInstance) {
    const fenwarden::SystemProcesses processes;
    auto window = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(window && window->ready());
    const int32_t pid = window->pid();
    // The start time tells this process from a later one that gets the same id, so it has to be
    // read while the child still runs.
    const uint64_t started = platform::Process::open(pid)->started().value_or(0);
    const auto app = identity("gnome-shell-portal-helper", true, pid);
    EXPECT_EQ(found(app, identity("WebKitNetworkProcess"), processes),
              (Found{Part::window, TunnelGuard::Owner{pid, started}}));
    window->stop();
    // The same identity still counts as the window after the exit, but its id no longer names a
    // running process, so the owner is dropped.
    EXPECT_EQ(found(app, identity("WebKitNetworkProcess"), processes), (Found{Part::window, std::nullopt}));
}

}  // namespace
