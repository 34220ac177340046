/*
 * Tests how network settings from files and from D-Bus services end up as dictionaries in a
 * DynamicStore. The first tests feed text or plain structs to the static parsers and compare the
 * resulting entries; another checks that StoreFields withdraws only what it published. The last
 * two run NetworkSources as a whole, once on real files and once against a FakeNetwork served on a
 * private bus. There the first read is checked directly after construction, and later changes are
 * awaited through KeyNotices.
 */
#include "Platform/DynamicStore/NetworkSources.h"

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Platform/DynamicStore/DNSSource.h"
#include "Platform/DynamicStore/ProxyEnvironmentSource.h"
#include "Platform/DynamicStore/ServiceSource.h"
#include "Platform/DynamicStore/StoreFields.h"
#include "Support/PrivateBus.h"
#include "Support/TemporaryFolder.h"

using platform::DNSSource;
using platform::DynamicStore;
using platform::ProxyEnvironmentSource;
using platform::ServiceSource;
using Dictionary = platform::DynamicStore::Dictionary;
using Entries = platform::StoreFields::Entries;

namespace {

TEST(NetworkSourcesTest, ResolvConfNameservers) {
    // The rows fix the accepted form: the keyword, blanks or tabs, then one numeric address, with
    // a zone such as %eth0 kept. A trailing comment is ignored, but a second address spoils the
    // line, as do host names, short addresses and undecodable bytes. Repeated servers are listed
    // once, and the last line needs no newline.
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
    // No servers means no global key at all, rather than a key with an empty list.
    EXPECT_EQ(DNSSource::resolvedEntries({}, {}), Entries{});
}

TEST(NetworkSourcesTest, NetworkManagerConnectionsBecomeServices) {
    // Each row gives an id, a name, a connection type, an optional VPN service type and the DNS
    // servers. The id becomes part of the store key.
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
    // WireGuard has its own connection type and no service type, yet it is published as a VPN with
    // a subtype made up in the style of the plugin names.
    EXPECT_EQ(entries.at(service + "u-wg/Interface"),
              (Dictionary{{"Type", "VPN"}, {"SubType", "org.freedesktop.NetworkManager.wireguard"}}));
    EXPECT_EQ(entries.at(service + "u-ppp/Interface"), (Dictionary{{"Type", "PPP"}, {"SubType", "PPPoE"}}));
    EXPECT_EQ(entries.at(service + "u-eth/Interface"), (Dictionary{{"Type", "Ethernet"}}));
    EXPECT_EQ(entries.at(service + "u-eth/DNS"), (Dictionary{{"ServerAddresses", {"192.168.1.1", "fd00::1"}}}));
    // A type without a mapping is passed through unchanged.
    EXPECT_EQ(entries.at(service + "u-other/Interface"), (Dictionary{{"Type", "bridge"}}));
    EXPECT_FALSE(entries.contains(service + "u-wg/DNS"));
    // A slash in the id would add a level to the key, so such a connection is left out.
    EXPECT_FALSE(entries.contains(service + "bad/uuid"));
    EXPECT_EQ(entries.at("State:/Network/Global/IPv4"), (Dictionary{{"PrimaryService", "u-wg"}}));
    // Without a primary connection the global key is not written.
    EXPECT_FALSE(ServiceSource::entries(connections, std::nullopt).contains("State:/Network/Global/IPv4"));
}

TEST(NetworkSourcesTest, EnvironmentLinesBecomeProxyKeys) {
    // The scheme in the value picks the default port: 443 for https, 1080 for socks5h, and 80 for
    // ftp.lan, which has none. User names, passwords and the brackets around ::1 are dropped. A
    // lower-case name wins even when it comes later, and all_proxy does not override http_proxy. A
    // port of 0, 99999 or x, an empty host or an unclosed quote discards the whole setting.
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
    // Adds PrimaryService next to the PrimaryInterface that was written directly to the store.
    fields.publish({{"State:/Network/Global/IPv4", {{"PrimaryService", "u1"}}}, {"Setup:/Network/Service/u1", {{"UserDefinedName", "A"}}}});
    // A publish states the full set of entries, so whatever the previous one wrote and this one
    // lacks is withdrawn. That empties u1, which disappears, while the global key keeps the field
    // it had from elsewhere.
    fields.publish({{"Setup:/Network/Service/u2", {{"UserDefinedName", "B"}}}});
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"), (Dictionary{{"PrimaryInterface", "eth0"}}));
    EXPECT_EQ(store.value("Setup:/Network/Service/u1"), std::nullopt);
    EXPECT_EQ(store.value("Setup:/Network/Service/u2"), (Dictionary{{"UserDefinedName", "B"}}));
}

// Waits on the store's notices of one key, never for a fixed time.
class KeyNotices {
public:
    KeyNotices(DynamicStore& store, std::string key) : store(store), key(std::move(key)), session(store.session("test")) {
        // Uses this->key because the parameter of the same name has been moved from. Watching
        // starts in the constructor body, when the lock and the condition variable already exist.
        session->watch({this->key}, {}, platform::DispatchQueue("test notices"), [this](const DynamicStore::Keys&) {
            std::lock_guard hold(lock);
            arrived.notify_all();
        });
    }
    // True once the key holds `expected`.
    bool awaitValue(const Dictionary& expected) {
        std::unique_lock hold(lock);
        // The predicate reads the store itself and runs before the first sleep, so a change that
        // arrived earlier still counts. A notice takes the same lock, so it cannot slip in between
        // the check and the sleep. The 20 seconds only limit how long a failing test hangs.
        return arrived.wait_for(hold, std::chrono::seconds(20), [&] { return store.value(key) == expected; });
    }

private:
    DynamicStore& store;
    const std::string key;
    std::unique_ptr<DynamicStore::Session> session;
    std::mutex lock;
    std::condition_variable arrived;
};

void write(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file when the
    // function returns. The file is truncated and written in place.
    std::ofstream(path) << text;
}

// Replaces a file whole, as resolvers and editors do.
void replace(const std::filesystem::path& path, const std::string& text) {
    // The new file lies beside the target, so the rename stays within one file system and a reader
    // sees either the old or the new content, never half of it.
    const auto temporary = path.string() + ".new";
    write(temporary, text);
    std::filesystem::rename(temporary, path);
}

TEST(NetworkSourcesFileTest, FileChangesReachTheStore) {
    testsupport::TemporaryFolder folder("fenwarden-sources");
    std::filesystem::create_directories(folder.path() / "etc");
    std::filesystem::create_directories(folder.path() / "run");
    write(folder.path() / "run" / "stub.conf", "nameserver 10.0.0.53\n");
    // The link is in etc but the file that changes is in run, so watching only the link's folder
    // would miss the replacement below.
    std::filesystem::create_symlink(folder.path() / "run" / "stub.conf", folder.path() / "etc" / "resolv.conf");
    write(folder.path() / "etc" / "environment", "LANG=C\n");

    DynamicStore store;
    KeyNotices dns(store, "State:/Network/Global/DNS");
    KeyNotices proxies(store, ProxyEnvironmentSource::key);
    // No socket exists at this bus address, which leaves the two files as the only inputs.
    platform::NetworkSources sources(store, {folder.path() / "etc" / "resolv.conf", folder.path() / "etc" / "environment",
                                             "unix:path=" + (folder.path() / "no-bus").string()});
    // Read without waiting: the first pass has to be finished when the constructor returns.
    EXPECT_EQ(store.value("State:/Network/Global/DNS"), (Dictionary{{"ServerAddresses", {"10.0.0.53"}}}));
    EXPECT_EQ(store.value(ProxyEnvironmentSource::key), std::nullopt);

    replace(folder.path() / "run" / "stub.conf", "nameserver 10.0.0.54\nnameserver ::1\n");
    EXPECT_TRUE(dns.awaitValue({{"ServerAddresses", {"10.0.0.54", "::1"}}}));

    // Written in place, unlike the resolver file, so both ways of changing a file are covered.
    write(folder.path() / "etc" / "environment", "LANG=C\nhttps_proxy=http://10.1.1.1:3128\n");
    EXPECT_TRUE(proxies.awaitValue({{"HTTPSEnable", 1}, {"HTTPSProxy", "10.1.1.1"}, {"HTTPSPort", 3128}}));
}

// resolve1 and NetworkManager as the test serves them on its private bus.
struct FakeNetwork {
    // Mirrors one (iiay) element of the DNS property: interface index, address family and raw
    // address bytes. Index 0 stands for a server that belongs to no link.
    struct Server {
        int index;
        int family;
        std::vector<uint8_t> bytes;
    };
    // The last entry claims IPv4 but has three bytes, so it must not show up in the store.
    std::vector<Server> dns{{0, AF_INET, {1, 1, 1, 1}}, {1, AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                            {1, AF_INET, {1, 2, 3}}};
    std::string primary = "u-wg";

    // The pointer is the one serveOn registers with each table, which lets the static callbacks
    // reach the object.
    static FakeNetwork& of(void* data) { return *static_cast<FakeNetwork*>(data); }

    static int getDNS(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
        // Containers are opened from the outside in, array then struct, and each must be closed
        // before its parent. The values between have to follow the signature given on opening.
        sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(iiay)");
        for (const auto& server : of(data).dns) {
            sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "iiay");
            sd_bus_message_append(reply, "ii", server.index, server.family);
            sd_bus_message_append_array(reply, 'y', server.bytes.data(), server.bytes.size());
            sd_bus_message_close_container(reply);
        }
        return sd_bus_message_close_container(reply);
    }
    static int getLink(sd_bus_message* call, void*, sd_bus_error*) {
        // In a bus path a leading digit is escaped as an underscore and its hex code, so _31 is
        // link 1. The same link is returned for any index asked.
        return sd_bus_reply_method_return(call, "o", "/org/freedesktop/resolve1/link/_31");
    }
    static int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 1);
    }
    static int getActive(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        // The path stays the same when the primary changes; only the Uuid read behind it differs.
        return sd_bus_message_append(reply, "o", "/org/freedesktop/NetworkManager/ActiveConnection/1");
    }
    static int getUuid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
        // Reads the member at call time, so a changed primary shows at the next query.
        return sd_bus_message_append(reply, "s", of(data).primary.c_str());
    }
    static int listConnections(sd_bus_message* call, void*, sd_bus_error*) {
        // An array argument is passed as its length followed by that many elements.
        return sd_bus_reply_method_return(call, "ao", 3, "/org/freedesktop/NetworkManager/Settings/1",
                                          "/org/freedesktop/NetworkManager/Settings/2",
                                          "/org/freedesktop/NetworkManager/Settings/3");
    }
    static void appendText(sd_bus_message* reply, const char* name, const char* value) {
        // A {sv} entry takes the key, then the signature of the variant's content, then the
        // content.
        sd_bus_message_append(reply, "{sv}", name, "s", value);
    }
    static int getSettings(sd_bus_message* call, void*, sd_bus_error*) {
        // One handler serves all three connection objects and tells them apart by the end of the
        // path.
        const std::string path = sd_bus_message_get_path(call);
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(call, &reply);
        sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
        // Writes one named group of settings: the name, then an array of entries that the callback
        // fills. The two closing calls end the array first and the surrounding entry second.
        const auto group = [&](const char* name, const std::function<void()>& values) {
            sd_bus_message_open_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}");
            sd_bus_message_append(reply, "s", name);
            sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{sv}");
            values();
            sd_bus_message_close_container(reply);
            sd_bus_message_close_container(reply);
        };
        if (path.ends_with("/1")) {
            group("connection", [&] {
                appendText(reply, "id", "Home WG");
                appendText(reply, "uuid", "u-wg");
                appendText(reply, "type", "wireguard");
                sd_bus_message_append(reply, "{sv}", "autoconnect", "b", 1);
            });
            group("ipv4", [&] {
                const uint8_t address[4] = {10, 0, 0, 53};
                uint32_t word;
                std::memcpy(&word, address, 4);
                sd_bus_message_append(reply, "{sv}", "dns", "au", 1, word);
            });
            group("ipv6", [&] {
                const uint8_t address[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
                // This value is an array of byte arrays inside a variant, so the entry, the
                // variant and the outer array are opened one by one and closed in reverse.
                sd_bus_message_open_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv");
                sd_bus_message_append(reply, "s", "dns");
                sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, "aay");
                sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "ay");
                sd_bus_message_append_array(reply, 'y', address, 16);
                sd_bus_message_close_container(reply);
                sd_bus_message_close_container(reply);
                sd_bus_message_close_container(reply);
            });
        } else if (path.ends_with("/2")) {
            group("connection", [&] {
                appendText(reply, "id", "Office");
                appendText(reply, "uuid", "u-vpn");
                appendText(reply, "type", "vpn");
            });
            group("vpn", [&] { appendText(reply, "service-type", "org.freedesktop.NetworkManager.openvpn"); });
        } else {
            // The uuid is a number instead of a string, and the id and type are absent, so this
            // connection must be skipped without disturbing the other two.
            group("connection", [&] { sd_bus_message_append(reply, "{sv}", "uuid", "u", 7); });  // of another shape
        }
        sd_bus_message_close_container(reply);
        // With a null bus the message goes out on the connection it was created for. Sending does
        // not take over the reference, so it is released afterwards.
        const int sent = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return sent;
    }

    void serveOn(sd_bus* bus) {
        // The tables are static because sd-bus keeps pointers to them instead of copying, so they
        // must last as long as the registrations.
        static const sd_bus_vtable resolveManager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("DNS", "a(iiay)", getDNS, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_METHOD("GetLink", "i", "o", getLink, 0),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable resolveLink[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("DefaultRoute", "b", getTrue, 0, 0), SD_BUS_VTABLE_END};
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("PrimaryConnection", "o", getActive, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable active[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Uuid", "s", getUuid, 0, 0), SD_BUS_VTABLE_END};
        static const sd_bus_vtable settings[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ListConnections", "", "ao", listConnections, 0),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable connection[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_METHOD("GetSettings", "", "a{sa{sv}}", getSettings, 0),
            SD_BUS_VTABLE_END};
        // Pairs each object path with its interface and table. The three settings objects share
        // one table, since their handler looks at the path.
        const std::pair<const char*, std::pair<const char*, const sd_bus_vtable*>> objects[] = {
            {"/org/freedesktop/resolve1", {"org.freedesktop.resolve1.Manager", resolveManager}},
            {"/org/freedesktop/resolve1/link/_31", {"org.freedesktop.resolve1.Link", resolveLink}},
            {"/org/freedesktop/NetworkManager", {"org.freedesktop.NetworkManager", manager}},
            {"/org/freedesktop/NetworkManager/ActiveConnection/1",
             {"org.freedesktop.NetworkManager.Connection.Active", active}},
            {"/org/freedesktop/NetworkManager/Settings", {"org.freedesktop.NetworkManager.Settings", settings}},
            {"/org/freedesktop/NetworkManager/Settings/1",
             {"org.freedesktop.NetworkManager.Settings.Connection", connection}},
            {"/org/freedesktop/NetworkManager/Settings/2",
             {"org.freedesktop.NetworkManager.Settings.Connection", connection}},
            {"/org/freedesktop/NetworkManager/Settings/3",
             {"org.freedesktop.NetworkManager.Settings.Connection", connection}},
        };
        // Floating slots: the bus owns them and frees them with itself. A
        // slot kept here held the bus, which then outlived the test.
        for (const auto& [path, table] : objects) {
            sd_bus_add_object_vtable(bus, nullptr, path, table.first, table.second, this);
        }
        // The names are claimed after the objects are registered, so a client that finds a name
        // also finds something to call.
        sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
        sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0);
    }
};

TEST(NetworkSourcesBusTest, TheFirstReadAndPropertyChangesReachTheStore) {
    testsupport::TemporaryFolder folder("fenwarden-bus");
    auto bus = testsupport::PrivateBus::start(folder.path());
    if (!bus) GTEST_SKIP() << "no dbus-daemon to start";
    FakeNetwork fake;
    // The server connection and, from here on, the fake's data are touched only inside run, which
    // keeps them away from the test's own thread.
    bus->run([&](sd_bus* server) { fake.serveOn(server); });

    DynamicStore store;
    KeyNotices dns(store, "State:/Network/Global/DNS");
    KeyNotices primary(store, "State:/Network/Global/IPv4");
    // The test creates neither file, so the values below have to come from the bus.
    platform::NetworkSources sources(store, {folder.path() / "resolv.conf", folder.path() / "environment", bus->address()});

    EXPECT_EQ(store.value("State:/Network/Global/DNS"), (Dictionary{{"ServerAddresses", {"1.1.1.1", "fd00::1"}}}));
    EXPECT_EQ(store.value("State:/Network/Service/lo/DNS"), (Dictionary{{"ServerAddresses", {"fd00::1"}}}));
    const std::string service = "Setup:/Network/Service/";
    EXPECT_EQ(store.value(service + "u-wg"), (Dictionary{{"UserDefinedName", "Home WG"}}));
    EXPECT_EQ(store.value(service + "u-wg/Interface"),
              (Dictionary{{"Type", "VPN"}, {"SubType", "org.freedesktop.NetworkManager.wireguard"}}));
    // The servers of the ipv4 group come before those of the ipv6 group.
    EXPECT_EQ(store.value(service + "u-wg/DNS"), (Dictionary{{"ServerAddresses", {"10.0.0.53", "fd00::53"}}}));
    EXPECT_EQ(store.value(service + "u-vpn/Interface"),
              (Dictionary{{"Type", "VPN"}, {"SubType", "org.freedesktop.NetworkManager.openvpn"}}));
    // The pattern allows no further slash, so it counts the services themselves and not their
    // Interface or DNS keys: u-wg and u-vpn, with nothing from the third connection.
    EXPECT_EQ(store.values({}, {"Setup:/Network/Service/[^/]+"}).size(), 2u);
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"), (Dictionary{{"PrimaryService", "u-wg"}}));

    bus->run([&](sd_bus* server) {
        fake.dns.push_back({0, AF_INET, {9, 9, 9, 9}});
        sd_bus_emit_properties_changed(server, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", "DNS",
                                       nullptr);
    });
    EXPECT_TRUE(dns.awaitValue({{"ServerAddresses", {"1.1.1.1", "9.9.9.9", "fd00::1"}}}));

    bus->run([&](sd_bus* server) {
        // The signal repeats the same object path as before, so the new id is found only by
        // reading Uuid again.
        fake.primary = "u-vpn";
        sd_bus_emit_properties_changed(server, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                       "PrimaryConnection", nullptr);
    });
    EXPECT_TRUE(primary.awaitValue({{"PrimaryService", "u-vpn"}}));
}

}  // namespace
