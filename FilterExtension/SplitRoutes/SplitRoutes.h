#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FilterExtension/Records/SplitRoutesReport.h"
#include "FilterExtension/SplitRoutes/KernelRoutes.h"
#include "Platform/Data/Bytes.h"
#include "Platform/DynamicStore/DynamicStore.h"

namespace fenwarden {

class IPNetwork;
class RealNetworkCheck;
class RouteProbe;
struct DNSMessage;

// The routes that take chosen sites past the tunnel. Only what the filter's
// start hook and the full add-on ask is declared here, each with the answer
// of a service that plans no routes; the routes themselves come with their
// own subsystem.
//
// `lock` guards the plan, the re-planning timer and the tables behind the
// answers. Members ending in `Locked` expect the caller to hold it; every
// other member takes it itself and must be called without it.
class SplitRoutes {
public:
    virtual ~SplitRoutes() = default;

    // Until split routes are built, a service with no routes to review.
    static SplitRoutes& shared();

    std::mutex lock;

    // Something that decides which routes apply changed: review them.
    virtual void changed() = 0;
    // The filter started; routes are planned from now on.
    virtual void started() {}
    // The filter stopped: every route and resolver entry made is taken back.
    virtual void stopped() {}
    // A DNS answer that may name addresses of listed sites.
    virtual void answered(const DNSMessage&) {}
    // A server name read from a flow to `address`.
    virtual void named(const std::string& /*host*/, const std::string& /*address*/) {}
    // True when a listed site's flow goes into the tunnel and is to be closed.
    virtual bool refusesIntoTunnel(const std::optional<std::string>& /*host*/, const std::string& /*address*/) {
        return false;
    }
    // True when a route for the address was made a moment ago.
    virtual bool routeJustMade(const std::string& /*address*/) { return false; }
    // A site off the list was let through directly at a listed site's address.
    virtual void wentShared(const std::optional<std::string>& /*host*/, const std::string& /*address*/) {}

    // The 30-second re-planning timer is set.
    virtual bool hasTimerLocked() const { return false; }
    // A planning pass has made a plan.
    virtual bool hasPlanLocked() const { return false; }
    // No plan yet, but one is about to come.
    virtual bool isSettlingLocked() const { return false; }
    // The plan routes list entries (black-list mode with at least one route).
    virtual bool hasListRoutesLocked() const { return false; }
    // The plan still needs the server name of a flow to the address.
    virtual bool wantsNameLocked(const IPNetwork& /*address*/) const { return false; }
    // A lookup of the resolver-discovery name sent to `server` is refused.
    virtual bool refusesDiscoveryLocked(const std::string& /*server*/) const { return false; }
    // The listed site whose looked-up addresses include the address.
    virtual std::optional<std::string> listedSiteLocked(const IPNetwork& /*address*/,
                                                        const std::vector<std::string>& /*names*/) const {
        return std::nullopt;
    }
    virtual SplitRoutesReport reportLocked() const { return {}; }

    // Where the DNS proxy sends a query for a name.
    struct Resolver {
        enum class Kind {
            none,  // nothing special: the server the program asked
            wait,  // listed, and the routes are being planned again: ask once they settle
            use,   // the physical network's name servers, through its interface
        };
        Kind kind = Kind::none;
        std::vector<std::string> servers;  // never empty for `use`
        std::string interface;
        bool noIPv6 = false;  // the physical network has no IPv6 router

        bool operator==(const Resolver&) const = default;
    };

    // `waits`: the caller can wait for the routes to settle. Any thread; takes `lock`.
    virtual Resolver resolver(const std::optional<std::string>& /*name*/, bool /*waits*/) { return {}; }
    // Calls `then` exactly once: at once on this thread when the routes are
    // settled, else when they settle or `seconds` have passed.
    virtual void whenRoutesSettled(double /*seconds*/, std::function<void()> then) { then(); }
    // The system resolver forgets its cached answers.
    virtual void flushResolverCache() {}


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
