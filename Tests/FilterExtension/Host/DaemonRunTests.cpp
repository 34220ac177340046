// The built daemon as the service manager runs it, filtering a network
// namespace of the test's own: its readiness on a notify socket, a control
// client of the application's identity, connections to servers in a second
// namespace, and its rules after a clean stop and after a kill, confined as
// its unit confines it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BuildPaths.h"
#include "DaemonProcess.h"
#include "Tests/Support/NetworkNamespace.h"

namespace fenwarden::testing {
namespace {

// A suite name of its own lets the child process select these tests with "DaemonRunTest.*".
class DaemonRunTest : public DaemonProcessTest {};

// Wrapped in one sh -c so that a prefix such as nsenter applies to both the IPv4 and the IPv6
// listing.
constexpr const char* rulesOfThisNamespace = "sh -c '/usr/sbin/iptables-nft-save; /usr/sbin/ip6tables-nft-save'";

TEST_F(DaemonRunTest, FiltersItsNamespaceAndLeavesItsRulesOnlyAfterAKill) {
    if (geteuid() != 0) GTEST_SKIP() << "the filter's rules need root";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    // "-all" alone means that no capability was read from the unit file, and the daemon would
    // start without any.
    ASSERT_NE(confinement.boundingSet, "-all");
    ASSERT_GT(confinement.descriptors, 1024u);
    // The parent returns with the child's result; everything below runs in the child, which can
    // then leave the machine's network namespace.
    if (!netnstest::inChild()) return netnstest::runInChild("DaemonRunTest.*");
    netnstest::enterNewNamespace();
    ServerNamespace servers;
    ASSERT_TRUE(servers.start());
    // An address in each server network makes both servers directly reachable, so a refusal comes
    // from the filter and not from a missing route.
    ASSERT_TRUE(netnstest::run("ip addr add 198.51.100.1/24 dev fwd0 && ip addr add 203.0.113.1/24 dev fwd0 && "
                               "ip link set fwd0 up && ip link set lo up"));

    launch();
    ASSERT_TRUE(becameReady()) << log();
    EXPECT_NE(log().find("filter running"), std::string::npos) << log();
    EXPECT_EQ(procLine(pid, "status", "NoNewPrivs:\t"), "1");
    // The rest of the line holds the soft limit, then the hard one. If the line is missing both
    // stay 0 and the checks fail.
    std::istringstream limits(procLine(pid, "limits", "Max open files"));
    rlim_t soft = 0, hard = 0;
    limits >> soft >> hard;
    EXPECT_EQ(soft, descriptorLimit()) << "the daemon raises its soft limit to the hard one";
    EXPECT_EQ(hard, descriptorLimit());

    EXPECT_EQ(control(R"(configure '{"mode": "enforce", "listMode": "blocklist", "closedText": "203.0.113.2"}')"),
              "true");
    EXPECT_EQ(reachAsNobody(blockedServer), Reach::refused);
    EXPECT_EQ(reachAsNobody(allowedServer), Reach::echoed);
    // Parsing without exceptions turns bad output into a discarded value, which the next check
    // reports.
    const auto status = nlohmann::json::parse(control("status"), nullptr, false);
    ASSERT_TRUE(status.is_object()) << control("status");
    EXPECT_GE(status.value("counts", nlohmann::json::object()).value("blocked", 0), 1) << status.dump();
    EXPECT_NE(status.value("recent", nlohmann::json::array()).dump().find(blockedServer), std::string::npos)
        << status.dump();

    EXPECT_NE(commandOutput(rulesOfThisNamespace).find("FENWARDEN-"), std::string::npos);
    // The servers' namespace must stay free of the daemon's rules.
    EXPECT_EQ(commandOutput("nsenter --net=" + servers.namespacePath() + " " + rulesOfThisNamespace).find("FENWARDEN-"),
              std::string::npos);

    // Waits for the exit, so the listing that follows shows what a clean stop leaves.
    EXPECT_EQ(endWith(SIGTERM), 0) << log();
    EXPECT_EQ(commandOutput(rulesOfThisNamespace).find("FENWARDEN-"), std::string::npos);

    launch();
    ASSERT_TRUE(becameReady()) << log();
    // A killed process cannot clean up, so its rules remain; endWith gives the signal as a
    // negative number.
    EXPECT_EQ(endWith(SIGKILL), -SIGKILL);
    EXPECT_NE(commandOutput(rulesOfThisNamespace).find("FENWARDEN-"), std::string::npos);
    const std::string removeRules = quotedPath(FENWARDEN_FILTER_EXECUTABLE) + " --remove-rules";
    EXPECT_EQ(std::system(removeRules.c_str()), 0);
    EXPECT_EQ(commandOutput(rulesOfThisNamespace).find("FENWARDEN-"), std::string::npos);
    // Removing again with no rules left must also succeed.
    EXPECT_EQ(std::system(removeRules.c_str()), 0);
}

}  // namespace
}  // namespace fenwarden::testing
