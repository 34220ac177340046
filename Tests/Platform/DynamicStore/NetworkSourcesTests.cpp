#include "Platform/DynamicStore/NetworkSources.h"

#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/DynamicStore/DNSSource.h"
#include "Platform/DynamicStore/ProxyEnvironmentSource.h"
#include "Platform/DynamicStore/ServiceSource.h"
#include "Platform/DynamicStore/StoreFields.h"
#include "Support/TemporaryFolder.h"

using platform::DNSSource;
using platform::DynamicStore;
using platform::ProxyEnvironmentSource;
using platform::ServiceSource;
using Dictionary = platform::DynamicStore::Dictionary;
using Entries = platform::StoreFields::Entries;

namespace {

TEST(NetworkSourcesTest, ResolvConfNameservers) {
    struct Row {
        const char* label;
        const char* text;
        std::vector<std::string> servers;
    } rows[] = {
        {"plain", "nameserver 127.0.0.53\noptions edns0\nsearch lan\n", {"127.0.0.53"}},
        {"several with a zone", "nameserver 10.0.0.1\nnameserver  fe80::1%eth0 \n\tnameserver\t2001:db8::1", {"10.0.0.1", "fe80::1%eth0", "2001:db8::1"}},
        {"comments", "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameserver 3.3.3.3 # trailing\n", {"3.3.3.3"}},
        {"bad entries", "nameserver\nnameserver localhost\nnameserver 1.2.3\nnameserver 1.1.1.1 2.2.2.2\nnameservers 4.4.4.4\n", {}},
        {"duplicates", "nameserver 9.9.9.9\nnameserver 9.9.9.9\n", {"9.9.9.9"}},
        {"bytes", "nameserver \xff\xfe\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(DNSSource::resolvConfServers(row.text), row.servers);
    }
}

TEST(NetworkSourcesTest, ResolvedServersBecomeGlobalAndLinkEntries) {
    const auto entries = DNSSource::resolvedEntries(
        {"1.1.1.1"}, {{"wlan0", true, {"192.168.1.1", "1.1.1.1"}}, {"tun0", false, {"10.8.0.1"}}, {"eth1", true, {}}});
    EXPECT_EQ(entries, (Entries{
                           {"State:/Network/Global/DNS", {{"ServerAddresses", {"1.1.1.1", "192.168.1.1"}}}},
                           {"State:/Network/Service/wlan0/DNS", {{"ServerAddresses", {"192.168.1.1", "1.1.1.1"}}}},
                           {"State:/Network/Service/tun0/DNS", {{"ServerAddresses", {"10.8.0.1"}}}},
                       }));
    EXPECT_EQ(DNSSource::resolvedEntries({}, {}), Entries{});
}

TEST(NetworkSourcesTest, NetworkManagerConnectionsBecomeServices) {
    const std::vector<ServiceSource::Connection> connections{
        {"u-vpn", "Office", "vpn", "org.freedesktop.NetworkManager.openvpn", {"10.8.0.1"}},
        {"u-wg", "Home WG", "wireguard", std::nullopt, {}},
        {"u-ppp", "DSL", "pppoe", std::nullopt, {}},
        {"u-eth", "Wired", "802-3-ethernet", std::nullopt, {"192.168.1.1", "fd00::1"}},
        {"u-other", "Bridge", "bridge", std::nullopt, {}},
        {"bad/uuid", "Bad", "vpn", std::nullopt, {}},
    };
    const auto entries = ServiceSource::entries(connections, "u-wg");
    const std::string service = "Setup:/Network/Service/";
    EXPECT_EQ(entries.at(service + "u-vpn"), (Dictionary{{"UserDefinedName", "Office"}}));
    EXPECT_EQ(entries.at(service + "u-vpn/Interface"),
              (Dictionary{{"Type", "VPN"}, {"SubType", "org.freedesktop.NetworkManager.openvpn"}}));
    EXPECT_EQ(entries.at(service + "u-vpn/DNS"), (Dictionary{{"ServerAddresses", {"10.8.0.1"}}}));
    EXPECT_EQ(entries.at(service + "u-wg/Interface"),
              (Dictionary{{"Type", "VPN"}, {"SubType", "org.freedesktop.NetworkManager.wireguard"}}));
    EXPECT_EQ(entries.at(service + "u-ppp/Interface"), (Dictionary{{"Type", "PPP"}, {"SubType", "PPPoE"}}));
    EXPECT_EQ(entries.at(service + "u-eth/Interface"), (Dictionary{{"Type", "Ethernet"}}));
    EXPECT_EQ(entries.at(service + "u-eth/DNS"), (Dictionary{{"ServerAddresses", {"192.168.1.1", "fd00::1"}}}));
    EXPECT_EQ(entries.at(service + "u-other/Interface"), (Dictionary{{"Type", "bridge"}}));
    EXPECT_FALSE(entries.contains(service + "u-wg/DNS"));
    EXPECT_FALSE(entries.contains(service + "bad/uuid"));
    EXPECT_EQ(entries.at("State:/Network/Global/IPv4"), (Dictionary{{"PrimaryService", "u-wg"}}));
    EXPECT_FALSE(ServiceSource::entries(connections, std::nullopt).contains("State:/Network/Global/IPv4"));
}

TEST(NetworkSourcesTest, EnvironmentLinesBecomeProxyKeys) {
    struct Row {
        const char* label;
        const char* text;
        Dictionary proxies;
    } rows[] = {
        {"http with port", "http_proxy=http://proxy.lan:3128/\n",
         {{"HTTPEnable", 1}, {"HTTPProxy", "proxy.lan"}, {"HTTPPort", 3128}}},
        {"default ports by scheme", "HTTPS_PROXY=\"https://user:pw@secure.lan\"\nexport ftp_proxy='ftp.lan'\n",
         {{"HTTPSEnable", 1}, {"HTTPSProxy", "secure.lan"}, {"HTTPSPort", 443},
          {"FTPEnable", 1}, {"FTPProxy", "ftp.lan"}, {"FTPPort", 80}}},
        {"socks", "all_proxy=socks5h://[::1]\n",
         {{"SOCKSEnable", 1}, {"SOCKSProxy", "::1"}, {"SOCKSPort", 1080}}},
        {"lower case first", "HTTP_PROXY=http://upper:1\nhttp_proxy=http://lower:2\n",
         {{"HTTPEnable", 1}, {"HTTPProxy", "lower"}, {"HTTPPort", 2}}},
        {"all_proxy after http_proxy", "http_proxy=a:1\nall_proxy=b:2\n",
         {{"HTTPEnable", 1}, {"HTTPProxy", "a"}, {"HTTPPort", 1}}},
        {"bad ports and hosts", "http_proxy=h:0\nhttps_proxy=h:99999\nftp_proxy=h:x\nall_proxy=http://:8080\n",
         Dictionary::object()},
        {"comments, junk and unclosed quotes", "# http_proxy=h:1\nnot a line\nhttp_proxy=\"h:1\n=\nhttps_proxy=\n",
         Dictionary::object()},
        {"other variables", "PATH=/usr/bin\nno_proxy=localhost\n", Dictionary::object()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ProxyEnvironmentSource::proxies(row.text), row.proxies);
    }
}

TEST(NetworkSourcesTest, EachSourceRemovesOnlyItsOwnFields) {
    DynamicStore store;
    store.setFields("State:/Network/Global/IPv4", {{"PrimaryInterface", "eth0"}});
    platform::StoreFields fields(store);
    fields.publish({{"State:/Network/Global/IPv4", {{"PrimaryService", "u1"}}}, {"Setup:/Network/Service/u1", {{"UserDefinedName", "A"}}}});
    fields.publish({{"Setup:/Network/Service/u2", {{"UserDefinedName", "B"}}}});
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"), (Dictionary{{"PrimaryInterface", "eth0"}}));
    EXPECT_EQ(store.value("Setup:/Network/Service/u1"), std::nullopt);
    EXPECT_EQ(store.value("Setup:/Network/Service/u2"), (Dictionary{{"UserDefinedName", "B"}}));
}

// Waits for the store's notices of one key, never for a fixed time.
class KeyNotices {
public:
    KeyNotices(DynamicStore& store, const std::string& key) : session(store.session("test")) {
        session->watch({key}, {}, platform::DispatchQueue("test notices"), [this](const DynamicStore::Keys&) {
            std::lock_guard hold(lock);
            ++count;
            arrived.notify_all();
        });
    }
    // True once a notice after the `seen`-th arrived.
    bool awaitAfter(int seen) {
        std::unique_lock hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(20), [&] { return count > seen; });
    }
    int seen() {
        std::lock_guard hold(lock);
        return count;
    }

private:
    std::unique_ptr<DynamicStore::Session> session;
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;
};

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Replaces a file whole, as resolvers and editors do.
void replace(const std::filesystem::path& path, const std::string& text) {
    const auto temporary = path.string() + ".new";
    write(temporary, text);
    std::filesystem::rename(temporary, path);
}

TEST(NetworkSourcesFileTest, FileChangesReachTheStore) {
    testsupport::TemporaryFolder folder("fenwarden-sources");
    std::filesystem::create_directories(folder.path() / "etc");
    std::filesystem::create_directories(folder.path() / "run");
    write(folder.path() / "run" / "stub.conf", "nameserver 10.0.0.53\n");
    std::filesystem::create_symlink(folder.path() / "run" / "stub.conf", folder.path() / "etc" / "resolv.conf");
    write(folder.path() / "etc" / "environment", "LANG=C\n");

    DynamicStore store;
    KeyNotices dns(store, "State:/Network/Global/DNS");
    KeyNotices proxies(store, ProxyEnvironmentSource::key);
    platform::NetworkSources sources(store, {folder.path() / "etc" / "resolv.conf", folder.path() / "etc" / "environment",
                                             "unix:path=" + (folder.path() / "no-bus").string()});
    EXPECT_EQ(store.value("State:/Network/Global/DNS"), (Dictionary{{"ServerAddresses", {"10.0.0.53"}}}));
    EXPECT_EQ(store.value(ProxyEnvironmentSource::key), std::nullopt);

    const int dnsSeen = dns.seen();
    replace(folder.path() / "run" / "stub.conf", "nameserver 10.0.0.54\nnameserver ::1\n");
    ASSERT_TRUE(dns.awaitAfter(dnsSeen));
    EXPECT_EQ(store.value("State:/Network/Global/DNS"), (Dictionary{{"ServerAddresses", {"10.0.0.54", "::1"}}}));

    const int proxiesSeen = proxies.seen();
    write(folder.path() / "etc" / "environment", "LANG=C\nhttps_proxy=http://10.1.1.1:3128\n");
    ASSERT_TRUE(proxies.awaitAfter(proxiesSeen));
    EXPECT_EQ(store.value(ProxyEnvironmentSource::key),
              (Dictionary{{"HTTPSEnable", 1}, {"HTTPSProxy", "10.1.1.1"}, {"HTTPSPort", 3128}}));
}

}  // namespace
