/*
 * Checks how NetworkSettings turns the dictionaries of a DynamicStore into sets of DNS servers, a
 * flag for the system's own VPN and the proxy names held by a ProxyWatch. A test can fill the
 * store before it first calls settings(), which builds the object on demand, so the first read
 * finds those keys. Later edits go through change(), which lets the queued notice run before the
 * checks. The two table tests use a store of their own for each row, so that no row sees another
 * row's keys.
 */
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatchFixture.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"

using fenwarden::NetworkSettings;
using fenwarden::ProxyWatch;
using Dictionary = platform::DynamicStore::Dictionary;

namespace {

class NetworkSettingsTest : public ::testing::Test {
protected:
    // Built on first use, so keys set before the first call are already there when the object
    // reads the store. The interface list is fixed to eth0, which matters for the scoped proxies.
    NetworkSettings& settings() {
        if (!made) {
            made = std::make_unique<NetworkSettings>(
                &store, proxies, [] { return std::set<std::string>{"eth0"}; },
                platform::Logger("tech.tavrin.fenwarden", "filter"));
            // Attached after construction, so nativeCalls counts only changes that come later, not
            // a VPN the constructor already found.
            made->setNativeChanged([this] { ++nativeCalls; });
        }
        return *made;
    }
    // A change of the store reaches the watch on its queue.
    void change(const std::function<void()>& edit) {
        // The object must exist before the edit. Otherwise the edit would be part of its first
        // read and no change would be noticed.
        settings();
        edit();
        // Without this the caller's checks could run before the watch has handled the edit.
        time.settle();
    }

    // Members are destroyed in reverse order, so the time scope, the store and the proxy watch
    // outlive the settings object that was handed the latter two.
    platform::ManualTimeScope time;
    platform::LogCapture logs;
    platform::DynamicStore store;
    ProxyWatch proxies{fenwarden::testing::quietProxyNeighbours(), platform::Logger("tech.tavrin.fenwarden", "filter")};
    std::unique_ptr<NetworkSettings> made;
    int nativeCalls = 0;
};

TEST_F(NetworkSettingsTest, ServersAreHeldCanonicallyAndGlobalOnlyFromTheGlobalKey) {
    store.setValue("State:/Network/Global/DNS", {{"ServerAddresses", {"8.8.8.8", "fe80::1%eth0", "localhost", "1.1.1.1%x"}}});
    // Different spellings of one address must meet in one form: 2001:DB8::0:1 is held as
    // 2001:db8::1.
    store.setValue("State:/Network/Service/wlan0/DNS", {{"ServerAddresses", {"192.168.1.1", "2001:DB8::0:1"}}});
    store.setValue("Setup:/Network/Service/A/DNS", {{"ServerAddresses", {"10.0.0.53", 7, "%%9.9.9.9%y"}}});
    store.setValue("Setup:/Network/Service/B/DNS", {{"ServerAddresses", "10.0.0.54"}});
    store.setValue("State:/Network/Other/DNS", {{"ServerAddresses", {"10.9.9.9"}}});

    EXPECT_EQ(settings().servers(), (std::set<std::string>{"1.1.1.1", "10.0.0.53", "192.168.1.1", "2001:db8::1",
                                                           "8.8.8.8", "9.9.9.9", "fe80::1"}));
    EXPECT_EQ(settings().globalServers(), (std::set<std::string>{"1.1.1.1", "8.8.8.8", "fe80::1"}));
    EXPECT_TRUE(settings().isServer("192.168.1.1"));
    EXPECT_FALSE(settings().isGlobalServer("192.168.1.1"));
}

// Type alone decides for IPSec and IKEv2, while VPN needs a SubType with the NetworkManager prefix
// and PPP needs L2TP. A missing or wrongly shaped value counts as no VPN. The flag is read right
// after construction, so it must be right without any change notice.
TEST_F(NetworkSettingsTest, TheOwnVPNFlagFollowsTheConfiguredServices) {
    const std::string nm = "org.freedesktop.NetworkManager.";
    struct Row {
        const char* label;
        Dictionary interface;
        bool native;
    } rows[] = {
        {"IPSec", {{"Type", "IPSec"}}, true},
        {"IKEv2", {{"Type", "IKEv2"}}, true},
        {"own VPN service", {{"Type", "VPN"}, {"SubType", nm + "openvpn"}}, true},
        {"other VPN service", {{"Type", "VPN"}, {"SubType", "com.example.vpn"}}, false},
        {"VPN without subtype", {{"Type", "VPN"}}, false},
        {"L2TP", {{"Type", "PPP"}, {"SubType", "L2TP"}}, true},
        {"PPPoE", {{"Type", "PPP"}, {"SubType", "PPPoE"}}, false},
        {"PPP without subtype", {{"Type", "PPP"}}, false},
        {"type of another shape", {{"Type", 3}}, false},
        {"ethernet", {{"Type", "Ethernet"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        platform::DynamicStore fresh;
        fresh.setValue("Setup:/Network/Service/S/Interface", row.interface);
        NetworkSettings watch(&fresh, proxies, [] { return std::set<std::string>(); },
                              platform::Logger("tech.tavrin.fenwarden", "filter"));
        EXPECT_EQ(watch.native(), row.native);
    }
}

// The callback and the log line belong to a flip of the flag, not to each change of the store.
TEST_F(NetworkSettingsTest, SettingUpAndRemovingTheOwnVPNLogsAndCallsOnce) {
    settings();
    change([&] { store.setValue("Setup:/Network/Service/S/Interface", {{"Type", "IKEv2"}}); });
    EXPECT_TRUE(settings().native());
    EXPECT_EQ(nativeCalls, 1);
    EXPECT_TRUE(logs.contains("the system's own VPN set up"));

    // A DNS server for another service leaves the flag as it was, so the count stays at 1.
    change([&] { store.setValue("Setup:/Network/Service/T/DNS", {{"ServerAddresses", {"10.0.0.1"}}}); });
    EXPECT_EQ(nativeCalls, 1);

    change([&] { store.removeValue("Setup:/Network/Service/S/Interface"); });
    EXPECT_FALSE(settings().native());
    EXPECT_EQ(nativeCalls, 2);
    EXPECT_TRUE(logs.contains("the system's own VPN removed"));
}

TEST_F(NetworkSettingsTest, ProxiesReachTheProxyWatchOnEveryRefresh) {
    // The global proxy and the one scoped to eth0 are taken. The entry for wlan9, which is not in
    // the fixture's interface list, adds nothing.
    store.setValue("State:/Network/Global/Proxies",
                   {{"HTTPEnable", 1}, {"HTTPProxy", "10.1.1.1"}, {"HTTPPort", 3128},
                    {"__SCOPED__", {{"eth0", {{"SOCKSEnable", 1}, {"SOCKSProxy", "10.2.2.2"}, {"SOCKSPort", 1080}}},
                                    {"wlan9", {{"FTPEnable", 1}, {"FTPProxy", "10.3.3.3"}, {"FTPPort", 21}}}}}});
    settings();
    EXPECT_EQ(proxies.names(), (std::set<std::string>{"10.1.1.1", "10.2.2.2"}));

    // Removing the key must empty the watch; the last known names may not linger.
    change([&] { store.removeValue("State:/Network/Global/Proxies"); });
    EXPECT_TRUE(proxies.names().empty());
    EXPECT_EQ(proxies.state(platform::Clock::current().now(), false), ProxyWatch::State{});
}

// The id is "system:" plus the primary service. The name is the user's own if not empty, else the
// last non-empty piece of the SubType ("org.example.pppoe." gives "pppoe"), the whole SubType if
// it is only dots, or the Type if there is no SubType. PPP is named here whatever its SubType,
// unlike for native().
TEST_F(NetworkSettingsTest, ThePrimaryOwnVPNIsNamedWithTheSystemPrefix) {
    const std::string nm = "org.freedesktop.NetworkManager.";
    struct Row {
        const char* label;
        std::optional<Dictionary> interface;
        std::optional<Dictionary> setup;
        std::optional<std::pair<std::string, std::string>> expected;
    } rows[] = {
        {"user's name", Dictionary{{"Type", "VPN"}, {"SubType", nm + "openvpn"}}, Dictionary{{"UserDefinedName", "Office"}},
         std::make_pair("system:U1", "Office")},
        {"last piece of the subtype", Dictionary{{"Type", "VPN"}, {"SubType", nm + "wireguard"}}, std::nullopt,
         std::make_pair("system:U1", "wireguard")},
        {"any PPP", Dictionary{{"Type", "PPP"}, {"SubType", "org.example.pppoe."}}, Dictionary{{"UserDefinedName", ""}},
         std::make_pair("system:U1", "pppoe")},
        {"subtype of dots only", Dictionary{{"Type", "PPP"}, {"SubType", ".."}}, std::nullopt,
         std::make_pair("system:U1", "..")},
        {"type without subtype", Dictionary{{"Type", "IKEv2"}}, std::nullopt, std::make_pair("system:U1", "IKEv2")},
        {"another VPN", Dictionary{{"Type", "VPN"}, {"SubType", "com.example.vpn"}}, std::nullopt, std::nullopt},
        {"no interface", std::nullopt, std::nullopt, std::nullopt},
        {"empty interface", Dictionary::object(), std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        platform::DynamicStore fresh;
        fresh.setValue("State:/Network/Global/IPv4", {{"PrimaryService", "U1"}, {"PrimaryInterface", "tun0"}});
        // A row with nullopt leaves the key out, while the empty object writes a key without a
        // Type; both must give no VPN.
        if (row.interface) fresh.setValue("Setup:/Network/Service/U1/Interface", *row.interface);
        if (row.setup) fresh.setValue("Setup:/Network/Service/U1", *row.setup);
        EXPECT_EQ(NetworkSettings::primaryNativeVPN(fresh), row.expected);
    }
    platform::DynamicStore noPrimary;
    EXPECT_EQ(NetworkSettings::primaryNativeVPN(noPrimary), std::nullopt);
}

}  // namespace
