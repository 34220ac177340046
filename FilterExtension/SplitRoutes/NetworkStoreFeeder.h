#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/DynamicStore/DynamicStore.h"

namespace fenwarden {

// Describes every link with a default route as a network service of the
// dynamic store, the service identifier being the link's name:
// "State:/Network/Service/<link>/IPv4" and ".../IPv6" ("InterfaceName",
// "Router": the gateway of the link's default route in the main table, for
// IPv6 with "%<link>"), ".../DHCP" ("Option_6": the name servers of the
// link's DHCP lease, four bytes each) and the service order
// ("Setup:/Network/Global/IPv4", "ServiceOrder": lowest metric first). The
// name servers of each service (".../DNS") come from the resolver's source.
//
// Renewals run one at a time: the shared feeder renews on a queue of its own.
class NetworkStoreFeeder {
public:
    // A default route of the main table.
    struct DefaultRoute {
        std::string interface;
        platform::Bytes gateway;  // 4 or 16 bytes; empty without one
        uint32_t metric = 0;

        bool operator==(const DefaultRoute&) const = default;
    };

    struct Facts {
        std::vector<DefaultRoute> ipv4;
        std::vector<DefaultRoute> ipv6;
        std::map<std::string, platform::Bytes> leaseServers;  // link → DHCP option 6

        bool operator==(const Facts&) const = default;
    };

    // Where the facts come from.
    class Source {
    public:
        virtual ~Source() = default;
        // None when the routes cannot be read.
        virtual std::optional<Facts> read() = 0;

        // The kernel's main table and the DHCP leases of systemd-networkd and
        // NetworkManager in their usual folders.
        static Source& system();
    };

    // Where DHCP leases are kept.
    struct LeaseFolders {
        std::string networkd;        // one file per link index
        std::string networkManager;  // files named after the connection and the link
    };
    // The name servers of a link's lease, as option 6 bytes; none without a lease
    // that names IPv4 servers.
    static std::optional<platform::Bytes> leaseServers(const LeaseFolders& folders, const std::string& link,
                                                       uint32_t index);
    // The IPv4 name servers of a lease's text: "DNS=" lines of networkd and
    // NetworkManager's own client, "option domain-name-servers" of dhclient
    // (the last one holds).
    static platform::Bytes serversOfLease(const std::string& text);

    NetworkStoreFeeder(platform::DynamicStore& store, Source& source);

    // Reads the facts again and brings the store's entries in line: fields
    // of links that are gone are removed. Nothing changes when the facts
    // cannot be read.
    void renew();

    // Starts feeding the shared store from the system, renewed after every
    // change the routing socket reports; once per process.
    static void startShared();

    // The entries of the facts: key → fields.
    static std::map<std::string, platform::DynamicStore::Dictionary> entries(const Facts& facts);

private:
    platform::DynamicStore& store;
    Source& source;
    std::set<std::string> published;
};

}  // namespace fenwarden
