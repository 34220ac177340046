#include "Fenwarden/ExternalIP/AppTunnelRoutes.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Support/NetworkNamespace.h"

namespace {

bool run(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

// The kernel's own route of a public address decides, in a namespace of the
// test's own: a tunnel only when that route leaves through one.
TEST(AppTunnelRoutesTest, TheTunnelIsTheRoutedLinkWhenItIsOne) {
    if (!netnstest::inChild()) return netnstest::runInChild("AppTunnelRoutesTest.TheTunnelIsTheRoutedLinkWhenItIsOne");
    netnstest::enterNewNamespace();
    fenwarden::AppTunnelRoutes routes;
    ASSERT_TRUE(run("ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up"));
    EXPECT_EQ(routes.defaultTunnel(), std::nullopt) << "no route";

    ASSERT_TRUE(run("ip route add default via 10.9.0.254 dev v0"));
    EXPECT_EQ(routes.defaultTunnel(), std::nullopt) << "a real network carries the route";

    // A VPN's usual split of the default route.
    ASSERT_TRUE(run("ip tuntap add tun0 mode tun && ip addr add 10.8.0.2/32 dev tun0 && ip link set tun0 up && "
                    "ip route add 0.0.0.0/1 dev tun0 && ip route add 128.0.0.0/1 dev tun0"));
    EXPECT_EQ(routes.defaultTunnel(), "tun0");
    EXPECT_EQ(routes.firstRealNetwork(), std::nullopt);
}

}  // namespace
