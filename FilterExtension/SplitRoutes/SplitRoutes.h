#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FilterExtension/SplitRoutes/KernelRoutes.h"
#include "Platform/Data/Bytes.h"
#include "Platform/DynamicStore/DynamicStore.h"

namespace fenwarden {

class RealNetworkCheck;
class RouteProbe;

// The routes that take chosen sites past the tunnel. Only what the filter's
// start hook tells it is declared here; the routes themselves come with their
// own subsystem.
class SplitRoutes {
public:
    virtual ~SplitRoutes() = default;

    // Until split routes are built, a service with no routes to review.
    static SplitRoutes& shared();

    // Something that decides which routes apply changed: review them.
    virtual void changed() = 0;

    // What the physical network and the tunnels are read against: the
    // system's links and how the network watch classifies them.
    class Links {
    public:
        virtual ~Links() = default;
        virtual bool isRealNetwork(const std::string& name) = 0;
        virtual bool isTunnel(const std::string& name) = 0;
        // 0 for a name without a link.
        virtual uint32_t index(const std::string& name) = 0;
        virtual std::optional<std::string> name(uint32_t index) = 0;

        // The network watch's shared classifier and route probe.
        static Links& system();
        // The kernel's names and indexes, classified by the given watch.
        static std::unique_ptr<Links> watchedBy(RealNetworkCheck& networks, RouteProbe& probe);
    };

    // The primary physical network, as the dynamic store describes its
    // services: the one the routes past the tunnel go through.
    struct Network {
        std::string interface;
        uint32_t index = 0;                      // never 0
        std::optional<platform::Bytes> router4;  // 4 bytes
        std::optional<platform::Bytes> router6;  // 16 bytes, without a scope
        std::vector<std::string> nameServers;    // the service's, in store order
        std::vector<std::string> givenServers;   // what DHCP gave, as dotted text

        // The first service, in the store's service order and then by
        // identifier, on a real network with a router; none without one.
        static std::optional<Network> current();
        static std::optional<Network> current(const platform::DynamicStore& store, Links& links);

        // The name servers to ask for listed names: the service's own that
        // are not among `excluding`, else those DHCP gave.
        std::vector<std::string> servers(const std::set<std::string>& excluding) const;

        bool operator==(const Network&) const = default;
    };

    // Interfaces of tunnels that take wide routes or, pieced together, at
    // least half an address space (`pieced`).
    struct Tunnels {
        std::set<uint32_t> tunnels;
        std::set<uint32_t> pieced;

        bool operator==(const Tunnels&) const = default;
    };

    // The split routes' session of the shared dynamic store, made at first
    // use; the per-link feed of the store starts with it.
    static platform::DynamicStore::Session& dynamicStore();

    // The name servers the system as a whole uses now.
    static std::vector<std::string> globalServers();
    static std::vector<std::string> globalServers(const platform::DynamicStore& store);

    // Every route counts, whatever its flags or owner.
    static Tunnels tunnels(const std::vector<KernelRoutes::Entry>& entries, Links& links = Links::system());
    // Loopback never is one.
    static bool isTunnel(uint32_t index, Links& links = Links::system());
};

}  // namespace fenwarden
