/*
 * Finds the physical network from the dynamic store and tells which interfaces of the kernel's
 * routes are wide tunnels. Network::current reads the service order and all service entities,
 * lines the services up in that order, and returns the first one that networkOf accepts. tunnels
 * works on routes instead: it gathers the interfaces with a wide route or a large total cover,
 * then keeps those that are tunnels. Both ask about interfaces through Links, so a caller can pass
 * another implementation than the system's.
 */
#include <net/if.h>

#include <climits>
#include <cmath>
#include <map>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FilterExtension/SplitRoutes/NetworkStoreFeeder.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {
namespace {

using Dictionary = platform::DynamicStore::Dictionary;

constexpr const char* serviceOrderKey = "Setup:/Network/Global/IPv4";
constexpr const char* globalDNSKey = "State:/Network/Global/DNS";
constexpr const char* servicePrefix = "State:/Network/Service/";
// One fetch with this pattern brings all that networkOf reads: an entity kind left out of the
// group would look absent there.
constexpr const char* servicePattern = "State:/Network/Service/[^/]+/(IPv4|IPv6|DNS|DHCP)";

// Holds references only, so the check and the probe must outlive it.
class WatchedLinks final : public SplitRoutes::Links {
public:
    WatchedLinks(RealNetworkCheck& networks, RouteProbe& probe) : networks(networks), probe(probe) {}

    bool isRealNetwork(const std::string& name) override { return networks.isRealNetwork(name); }
    bool isTunnel(const std::string& name) override { return probe.isTunnel(name); }
    // if_nametoindex gives 0 for an interface that does not exist, which networkOf takes as no
    // network.
    uint32_t index(const std::string& name) override { return if_nametoindex(name.c_str()); }
    std::optional<std::string> name(uint32_t index) override {
        // An index above INT_MAX would turn negative in the cast below.
        if (index > uint32_t(INT_MAX)) return std::nullopt;
        return platform::netlink::interfaceName(int(index));
    }

private:
    RealNetworkCheck& networks;
    RouteProbe& probe;
};

// Store values of another type read as absent.
std::optional<std::string> text(const Dictionary* entity, const char* field) {
    if (!entity || !entity->contains(field) || !(*entity)[field].is_string()) return std::nullopt;
    return (*entity)[field].get<std::string>();
}

// One element that is not a string voids the whole list, so a caller gets the complete list or an
// empty one.
std::vector<std::string> texts(const Dictionary* entity, const char* field) {
    if (!entity || !entity->contains(field) || !(*entity)[field].is_array()) return {};
    std::vector<std::string> list;
    for (const auto& each : (*entity)[field]) {
        if (!each.is_string()) return {};
        list.push_back(each.get<std::string>());
    }
    return list;
}

std::optional<platform::Bytes> data(const Dictionary* entity, const char* field) {
    if (!entity || !entity->contains(field) || !(*entity)[field].is_binary()) return std::nullopt;
    const auto& bytes = (*entity)[field].get_binary();
    return platform::Bytes(bytes.begin(), bytes.end());
}

// DHCP option 6: IPv4 addresses, four bytes each. A group cut short is no
// address and is dropped.
std::vector<std::string> dottedServers(const platform::Bytes& option) {
    std::vector<std::string> servers;
    // Adding to `at`, not subtracting from the unsigned size, keeps an option shorter than four
    // bytes from wrapping round. Ten bytes give two servers, at 0 and 4, and the last two bytes
    // are dropped.
    for (size_t at = 0; at + 4 <= option.size(); at += 4) {
        servers.push_back(IPNetwork::fromBytes(platform::ByteSpan(option).subspan(at, 4), 32)->address());
    }
    return servers;
}

std::optional<platform::Bytes> router4(const Dictionary* entity) {
    const auto router = text(entity, "Router");
    const auto address = router ? IPv4::parse(*router) : std::nullopt;
    if (!address) return std::nullopt;
    // Most significant byte first, the network order: 0xC0A80101 becomes C0 A8 01 01, which is
    // 192.168.1.1.
    return platform::Bytes{uint8_t(*address >> 24), uint8_t(*address >> 16), uint8_t(*address >> 8),
                           uint8_t(*address)};
}

std::optional<platform::Bytes> router6(const Dictionary* entity) {
    const auto router = text(entity, "Router");
    if (!router) return std::nullopt;
    // Cuts a zone off before parsing: "fe80::1%eth0" is read as "fe80::1". Without a '%', find
    // gives npos and substr keeps the whole text.
    const auto address = IPv6::parse(router->substr(0, router->find('%')));
    if (!address) return std::nullopt;
    return platform::Bytes(address->begin(), address->end());
}

// The entities of the services, by identifier and entity name.
class Services {
public:
    explicit Services(std::map<std::string, Dictionary> values) : values(std::move(values)) {}

    // Every identifier of a key with at least four pieces between slashes.
    std::set<std::string> identifiers() const {
        std::set<std::string> found;
        for (const auto& [key, value] : values) {
            std::vector<std::string> pieces;
            size_t start = 0;
            while (start <= key.size()) {
                // The last piece has no slash after it: npos is clipped to the key's size, and
                // `start` then passes the size and ends the loop.
                const size_t end = std::min(key.find('/', start), key.size());
                if (end > start) pieces.push_back(key.substr(start, end - start));
                start = end + 1;
            }
            // "State:/Network/Service/X/IPv4" splits into "State:", "Network", "Service", "X" and
            // "IPv4", so the identifier is the piece at 3. The set folds a service's several
            // entities into one.
            if (pieces.size() >= 4) found.insert(pieces[3]);
        }
        return found;
    }

    // The pointer leads into `values` and lasts as long as this object. Null stands for an absent
    // entity, which text, texts and data accept.
    const Dictionary* entity(const std::string& service, const char* name) const {
        const auto found = values.find(servicePrefix + service + "/" + name);
        return found == values.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string, Dictionary> values;
};

// Gives nothing unless the service names a real interface that still exists and has a router of at
// least one family.
std::optional<SplitRoutes::Network> networkOf(const Services& services, const std::string& service,
                                              SplitRoutes::Links& links) {
    const auto* ipv4 = services.entity(service, "IPv4");
    const auto* ipv6 = services.entity(service, "IPv6");
    // The IPv6 entity is asked for the name only when there is no IPv4 entity at all.
    const auto name = text(ipv4 ? ipv4 : ipv6, "InterfaceName");
    if (!name || !links.isRealNetwork(*name)) return std::nullopt;
    SplitRoutes::Network network;
    network.interface = *name;
    network.router4 = router4(ipv4);
    network.router6 = router6(ipv6);
    if (!network.router4 && !network.router6) return std::nullopt;
    network.index = links.index(*name);
    // The interface may have gone since the store was read.
    if (network.index == 0) return std::nullopt;
    network.nameServers = texts(services.entity(service, "DNS"), "ServerAddresses");
    if (const auto option = data(services.entity(service, "DHCP"), "Option_6")) {
        network.givenServers = dottedServers(*option);
    }
    return network;
}

}  // namespace

SplitRoutes::Links& SplitRoutes::Links::system() {
    static auto* const links = new WatchedLinks(Interfaces::shared(), RouteProbe::shared());  // never freed
    return *links;
}

std::unique_ptr<SplitRoutes::Links> SplitRoutes::Links::watchedBy(RealNetworkCheck& networks, RouteProbe& probe) {
    return std::make_unique<WatchedLinks>(networks, probe);
}

platform::DynamicStore::Session& SplitRoutes::dynamicStore() {
    static auto* const session = [] {
        // Runs once, on the first call, with the feeder started before the session is opened;
        // nobody gets the session from here earlier. The session is released from its owner and
        // lives until the process ends.
        NetworkStoreFeeder::startShared();
        return platform::DynamicStore::shared().session("Fenwarden split routes").release();
    }();
    return *session;
}

std::optional<SplitRoutes::Network> SplitRoutes::Network::current() {
    return current(dynamicStore().store(), Links::system());
}

// Without a stored order, `order` is empty and the services are tried in the order of their
// identifiers.
std::optional<SplitRoutes::Network> SplitRoutes::Network::current(const platform::DynamicStore& store,
                                                                  Links& links) {
    const auto orderValue = store.value(serviceOrderKey);
    const auto order = texts(orderValue ? &*orderValue : nullptr, "ServiceOrder");
    const Services services(store.values({}, {servicePattern}));
    auto unordered = services.identifiers();
    std::vector<std::string> candidates;
    for (const auto& service : order) {
        // erase returns 0 for a service without entities and for one already taken, so each
        // becomes a candidate once. With the order B, X, A and entities for A, B and C, the
        // candidates are B, A, C.
        if (unordered.erase(service) > 0) candidates.push_back(service);
    }
    candidates.insert(candidates.end(), unordered.begin(), unordered.end());
    for (const auto& service : candidates) {
        if (auto network = networkOf(services, service, links)) return network;
    }
    return std::nullopt;
}

// `excluding` applies to nameServers alone. When none of those is left, or there were none,
// givenServers are returned unfiltered.
std::vector<std::string> SplitRoutes::Network::servers(const std::set<std::string>& excluding) const {
    std::vector<std::string> own;
    for (const auto& server : nameServers) {
        if (!excluding.contains(server)) own.push_back(server);
    }
    return own.empty() ? givenServers : own;
}

std::vector<std::string> SplitRoutes::globalServers() {
    return globalServers(dynamicStore().store());
}

std::vector<std::string> SplitRoutes::globalServers(const platform::DynamicStore& store) {
    const auto value = store.value(globalDNSKey);
    return texts(value ? &*value : nullptr, "ServerAddresses");
}

// An interface is a candidate by one wide route or by the sum of its routes. The second catches a
// tunnel that splits the address space into many small routes, none of them wide.
SplitRoutes::Tunnels SplitRoutes::tunnels(const std::vector<KernelRoutes::Entry>& entries, Links& links) {
    std::set<uint32_t> wide;
    // Doubles, since IPv6 sums go far beyond 64 bits; powers of two are exact in them.
    std::map<uint32_t, double> cover4;
    std::map<uint32_t, double> cover6;
    for (const auto& entry : entries) {
        const int prefix = entry.net.prefix();
        if (prefix < (entry.net.v6() ? 17 : 9)) wide.insert(entry.interface);
        if (!entry.net.v6()) {
            // The number of addresses in the route: a /24 adds 256.
            cover4[entry.interface] += std::ldexp(1.0, 32 - prefix);
        } else if (prefix >= 3 && (entry.net.bytes()[0] & 0xE0) == 0x20) {
            // Only the global unicast block, 2000::/3, counts.
            cover6[entry.interface] += std::ldexp(1.0, 128 - prefix);
        }
    }
    std::set<uint32_t> big;
    for (const auto& [index, cover] : cover4) {
        // Half of the IPv4 space: one /1 reaches it, and so do 128 routes of /8.
        if (cover >= std::ldexp(1.0, 31)) big.insert(index);
    }
    for (const auto& [index, cover] : cover6) {
        // Half of 2000::/3, which holds 2^125 addresses.
        if (cover >= std::ldexp(1.0, 124)) big.insert(index);
    }
    Tunnels found;
    // A union, so that an interface that is both wide and big is asked about once.
    std::set<uint32_t> candidates = wide;
    candidates.insert(big.begin(), big.end());
    for (const uint32_t index : candidates) {
        if (!isTunnel(index, links)) continue;
        found.tunnels.insert(index);
        // `pieced` is thus a subset of `tunnels`.
        if (big.contains(index)) found.pieced.insert(index);
    }
    return found;
}

// An index without a name is no tunnel, and the loopback is ruled out before the links are asked.
bool SplitRoutes::isTunnel(uint32_t index, Links& links) {
    const auto name = links.name(index);
    return name && *name != "lo" && links.isTunnel(*name);
}

}  // namespace fenwarden
