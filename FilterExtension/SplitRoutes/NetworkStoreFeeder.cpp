/*
 * Publishes the system's default routes and DHCP name servers as entries of the dynamic store. A
 * Source reads the facts, entries() turns them into keys and fields without touching the store,
 * and renew() writes them and clears what it published earlier but no longer finds. The set of
 * published keys is the state carried from one renewal to the next and has no lock, so renewals
 * must not overlap. startShared() ensures this by running them on one queue, once at the start and
 * again after routing messages.
 */
#include "FilterExtension/SplitRoutes/NetworkStoreFeeder.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {
namespace {

using Dictionary = platform::DynamicStore::Dictionary;

constexpr const char* serviceOrderKey = "Setup:/Network/Global/IPv4";
constexpr const char* servicePrefix = "State:/Network/Service/";
// A lease file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t leaseSizeLimit = 1 << 20;

std::string serviceKey(const std::string& link, const char* entity) {
    return servicePrefix + link + "/" + entity;
}

// The fields this source owns in a key; the others belong to other sources.
std::vector<std::string> ownFields(const std::string& key) {
    // Checked first because this key also ends in "/IPv4" but holds no fields of a single link.
    if (key == serviceOrderKey) return {"ServiceOrder"};
    if (key.ends_with("/DHCP")) return {"Option_6"};
    return {"InterfaceName", "Router"};
}

// The default route of each link with the lowest metric.
std::map<std::string, NetworkStoreFeeder::DefaultRoute> preferred(
    const std::vector<NetworkStoreFeeder::DefaultRoute>& routes) {
    std::map<std::string, NetworkStoreFeeder::DefaultRoute> byLink;
    for (const auto& route : routes) {
        const auto found = byLink.find(route.interface);
        // The strict comparison lets the first listed route win a tie: of metrics 100, 50 and 50
        // the second route is kept.
        if (found == byLink.end() || route.metric < found->second.metric) byLink[route.interface] = route;
    }
    return byLink;
}

// Called once per address family with the same `metrics`, which ends up with the lowest metric of
// each link over both families.
void addServices(std::map<std::string, Dictionary>& entries, std::map<std::string, uint32_t>& metrics,
                 const std::vector<NetworkStoreFeeder::DefaultRoute>& routes, bool v6) {
    for (const auto& [link, route] : preferred(routes)) {
        // A link whose default route has no gateway, such as a tunnel, gets its name alone,
        // without "Router".
        Dictionary fields{{"InterfaceName", link}};
        // An IPv6 router is link-local as a rule, so it names its link.
        if (const auto router = IPNetwork::fromBytes(route.gateway, v6 ? 128 : 32)) {
            fields["Router"] = router->address() + (v6 ? "%" + link : "");
        }
        entries[serviceKey(link, v6 ? "IPv6" : "IPv4")] = std::move(fields);
        // A link with metric 100 for IPv4 and 1024 for IPv6 is ranked by 100.
        const auto known = metrics.find(link);
        if (known == metrics.end() || route.metric < known->second) metrics[link] = route.metric;
    }
}

// Gives nothing for a file that is missing, unreadable or too large. The error code form of
// file_size keeps a lease that vanishes meanwhile from throwing.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > leaseSizeLimit) return std::nullopt;
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The IPv4 addresses of a list separated by spaces or commas, as bytes.
platform::Bytes addressBytes(const std::string& list) {
    platform::Bytes bytes;
    std::string word;
    std::istringstream words(list);
    while (words >> word) {
        std::istringstream parts(word);
        std::string part;
        while (std::getline(parts, part, ',')) {
            const auto address = IPv4::parse(part);
            // Words that are not IPv4 addresses, IPv6 servers among them, are passed over without
            // ending the list.
            if (!address) continue;
            // Highest byte first: 0xC0000201 is appended as 192, 0, 2, 1.
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(*address >> shift));
        }
    }
    return bytes;
}

std::optional<NetworkStoreFeeder::DefaultRoute> defaultRouteOf(const platform::netlink::RouteRecord& route) {
    // A destination length of 0 is what makes a route a default route.
    if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST || route.destinationLength != 0) {
        return std::nullopt;
    }
    int index = route.outputIndex;
    platform::Bytes gateway = route.gateway;
    // A multipath route keeps its links and gateways in the next hops; the first one stands for
    // the whole route.
    if (!route.nextHops.empty()) {
        index = route.nextHops.front().outputIndex;
        gateway = route.nextHops.front().gateway;
    }
    const auto name = platform::netlink::interfaceName(index);
    if (!name) return std::nullopt;
    return NetworkStoreFeeder::DefaultRoute{*name, gateway, route.priority};
}

class SystemSource final : public NetworkStoreFeeder::Source {
public:
    std::optional<NetworkStoreFeeder::Facts> read() override {
        const auto ipv4 = platform::netlink::dumpRoutes(AF_INET);
        const auto ipv6 = platform::netlink::dumpRoutes(AF_INET6);
        // Both families must be read. If a failed one passed as empty, renew() would take its
        // routes for gone and clear their entries.
        if (!ipv4 || !ipv6) return std::nullopt;
        NetworkStoreFeeder::Facts facts;
        facts.ipv4 = defaultRoutes(*ipv4);
        facts.ipv6 = defaultRoutes(*ipv6);
        const NetworkStoreFeeder::LeaseFolders folders{"/run/systemd/netif/leases", "/var/lib/NetworkManager"};
        // Leases are looked up just for links with a default route. A link present in both
        // families is looked up twice and fills the same slot.
        for (const auto* routes : {&facts.ipv4, &facts.ipv6}) {
            for (const auto& route : *routes) {
                // Gives 0 when the link has disappeared since the dump; leaseServers() then skips
                // the networkd folder.
                const uint32_t index = if_nametoindex(route.interface.c_str());
                if (auto servers = NetworkStoreFeeder::leaseServers(folders, route.interface, index)) {
                    facts.leaseServers[route.interface] = std::move(*servers);
                }
            }
        }
        return facts;
    }

private:
    static std::vector<NetworkStoreFeeder::DefaultRoute> defaultRoutes(
        const std::vector<platform::netlink::RouteRecord>& routes) {
        std::vector<NetworkStoreFeeder::DefaultRoute> found;
        for (const auto& route : routes) {
            if (auto each = defaultRouteOf(route)) found.push_back(std::move(*each));
        }
        return found;
    }
};

}  // namespace

NetworkStoreFeeder::Source& NetworkStoreFeeder::Source::system() {
    static auto* const source = new SystemSource;  // lives as long as the process
    return *source;
}

platform::Bytes NetworkStoreFeeder::serversOfLease(const std::string& text) {
    platform::Bytes servers;
    std::istringstream lines(text);
    std::string line;
    const std::string dhclientOption = "option domain-name-servers ";
    while (std::getline(lines, line)) {
        // Options in a dhclient lease are indented inside their block, so leading blanks go before
        // the prefixes are compared.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line.erase(0, start);
        // Each matching line replaces the result instead of adding to it, so servers of an older
        // lease in the same file do not linger.
        if (line.starts_with("DNS=")) servers = addressBytes(line.substr(4));
        if (line.starts_with(dhclientOption)) {
            servers = addressBytes(line.substr(dhclientOption.size(), line.find(';') - dhclientOption.size()));
        }
    }
    return servers;
}

std::optional<platform::Bytes> NetworkStoreFeeder::leaseServers(const LeaseFolders& folders, const std::string& link,
                                                                uint32_t index) {
    std::vector<std::filesystem::path> candidates;
    // networkd names its lease file after the link index, and 0 is no valid index. This candidate
    // comes first and so wins over NetworkManager's files.
    if (index != 0) candidates.push_back(std::filesystem::path(folders.networkd) / std::to_string(index));
    std::error_code error;
    // With the error code forms a missing or unreadable folder yields no candidates instead of an
    // exception.
    for (std::filesystem::directory_iterator each(folders.networkManager, error), end; !error && each != end;
         each.increment(error)) {
        // The leading dash keeps links apart: "-eth0.lease" does not match a file ending in
        // "-veth0.lease".
        if (each->path().filename().string().ends_with("-" + link + ".lease")) candidates.push_back(each->path());
    }
    for (const auto& path : candidates) {
        const auto text = readSmallFile(path);
        if (!text) continue;
        // A lease without IPv4 servers does not end the search; the next candidate is tried.
        if (auto servers = serversOfLease(*text); !servers.empty()) return servers;
    }
    return std::nullopt;
}

// Store and source are held by reference and must outlive the feeder.
NetworkStoreFeeder::NetworkStoreFeeder(platform::DynamicStore& store, Source& source)
    : store(store), source(source) {}

std::map<std::string, platform::DynamicStore::Dictionary> NetworkStoreFeeder::entries(const Facts& facts) {
    std::map<std::string, Dictionary> made;
    std::map<std::string, uint32_t> metrics;
    addServices(made, metrics, facts.ipv4, false);
    addServices(made, metrics, facts.ipv6, true);
    for (const auto& [link, servers] : facts.leaseServers) {
        if (!servers.empty()) made[serviceKey(link, "DHCP")] = Dictionary{{"Option_6", Dictionary::binary(servers)}};
    }
    // Pairs sort by metric and then by name, so links of equal metric keep a steady order between
    // renewals. Metrics of 600 for wlan0 and 100 for eth0 give eth0, wlan0.
    std::vector<std::pair<uint32_t, std::string>> order;
    for (const auto& [link, metric] : metrics) order.emplace_back(metric, link);
    std::sort(order.begin(), order.end());
    // Without any default route the order key is left out, which makes renew() clear an order
    // published before.
    if (!order.empty()) {
        auto& list = made[serviceOrderKey]["ServiceOrder"] = Dictionary::array();
        for (const auto& [metric, link] : order) list.push_back(link);
    }
    return made;
}

void NetworkStoreFeeder::renew() {
    const auto facts = source.read();
    // Returning here also leaves `published` as it was, so the next successful renewal still knows
    // what to clear.
    if (!facts) return;
    const auto current = entries(*facts);
    // Old and new keys together: a key that is no longer made still needs a visit to have its
    // fields removed.
    std::set<std::string> keys = published;
    for (const auto& [key, fields] : current) keys.insert(key);
    for (const auto& key : keys) {
        const auto found = current.find(key);
        Dictionary fields = found == current.end() ? Dictionary::object() : found->second;
        for (const auto& field : ownFields(key)) {
            // Null marks an owned field for removal, so an old "Router" does not survive when the
            // link loses its gateway. Fields of other sources under the key are not mentioned.
            if (!fields.contains(field)) fields[field] = nullptr;
        }
        store.setFields(key, fields);
    }
    // Keys that have gone were cleared above and are dropped here, so later renewals leave them
    // alone.
    published.clear();
    for (const auto& [key, fields] : current) published.insert(key);
}

void NetworkStoreFeeder::startShared() {
    // The static's initializer runs once even with concurrent callers; further calls do nothing.
    static const bool started = [] {
        auto feeder = std::make_shared<NetworkStoreFeeder>(platform::DynamicStore::shared(), Source::system());
        const platform::DispatchQueue queue("network-store-feed");
        // A burst of changes is read once.
        auto pending = std::make_shared<std::atomic<bool>>(false);
        const auto schedule = [feeder, queue, pending] {
            // True means a renewal is already queued and has not begun; it will see this change
            // too.
            if (pending->exchange(true)) return;
            queue.async([feeder, pending] {
                // Cleared before reading: a change that arrives during renew() queues another run.
                // Cleared afterwards, it could be missed.
                pending->store(false);
                feeder->renew();
            });
        };
        // The first renewal fills the store without waiting for a routing change.
        schedule();
        // The listener's copy of `schedule` shares ownership of the feeder and the flag, keeping
        // both alive after this function returns.
        RoutingSocket::shared().listen([schedule](const RoutingSocket::Message&) { schedule(); });
        return true;
    }();
    (void)started;
}

}  // namespace fenwarden
