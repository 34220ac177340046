#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/SplitRoutesReport.h"
#include "FilterExtension/SplitRoutes/KernelRoutes.h"
#include "FilterExtension/SplitRoutes/NameSet.h"
#include "FilterExtension/SplitRoutes/NetworkTable.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/DynamicStore/DynamicStore.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Text/TextMap.h"

namespace fenwarden {

class RealNetworkCheck;
class ResolvedLink;
class RouteProbe;
struct DNSMessage;

// The routes that take chosen sites past the tunnel, through the physical
// network's router: in white-list mode the looked-up addresses and ranges of
// listed sites, in black-list mode the addresses of every other site that
// would go into a tunnel. The filter's hooks feed it DNS answers and flow
// names and ask it about flows; the DNS proxy asks it about names.
//
// `lock` (private, not recursive) guards `tables`. Every public member takes
// it itself and must be called without it; members ending in `Locked` expect
// it held. Kernel calls of routing and taking back run under it; logging,
// `changed()` and settle waiters run after it is released, waiters on the
// global queue. Passes, the deferral and the eviction run on the serial queue
// "split routes". systemd-resolved's copy of the resolver entry is decided
// under the lock and written after it is released, still on that queue: a
// resolved that is slow to answer never holds up the hooks of new flows.
// Hooks are virtual so that the add-on's and the DNS proxy's tests can stand
// in for the service.
class SplitRoutes : public std::enable_shared_from_this<SplitRoutes> {
public:
    // Seconds of system uptime: a type of its own, so it never mixes with
    // the wall-clock dates of the site watch and the statistics.
    struct Uptime {
        double seconds = 0;

        static Uptime now();
        double since(Uptime earlier) const { return seconds - earlier.seconds; }
        auto operator<=>(const Uptime&) const = default;
    };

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

    // An address with a route past the tunnel (or one that may get one again).
    struct Host {
        Uptime last;                    // made, or named by an answer or a flow
        NameSet names;                  // at most `namesPerEntry`
        bool operator==(const Host&) const = default;
    };
    // An address held in the tunnel in black-list mode.
    struct Kept {
        Uptime at;
        NameSet names;                  // at most `namesPerEntry`
        bool operator==(const Kept&) const = default;
    };
    // A name of a listed name's alias chain.
    struct Alias {
        Uptime at;
        std::string origin;             // the listed name the chain began at
        bool operator==(const Alias&) const = default;
    };

    // What the last successful pass planned from.
    struct Plan {
        Policy::ListMode mode = Policy::ListMode::allowlist;
        SharedSiteList list;            // the white list, or the black list
        Network network;
        std::vector<KernelRoutes::Entry> routes;
        std::set<uint32_t> tunnels;
        std::set<uint32_t> pieced;
        std::unordered_set<IPNetwork> kept;  // never rerouted: global servers, probe samples
        std::set<std::string> global;        // the system's global name servers
        bool operator==(const Plan&) const = default;
    };

    // What the list's network routes are computed from: a plan but its mode.
    // The list compares by identity first, so an unchanged list costs nothing.
    struct DesiredKey {
        SharedSiteList list;
        Network network;
        std::vector<KernelRoutes::Entry> routes;
        std::set<uint32_t> tunnels;
        std::set<uint32_t> pieced;
        std::unordered_set<IPNetwork> kept;
        std::set<std::string> global;
        bool operator==(const DesiredKey&) const = default;
    };

    // How the DNS proxy resolves a query name.
    struct Resolver {
        enum class Kind { none, wait, ask };
        Kind kind = Kind::none;
        // With `ask`: the physical network's servers, through its interface.
        std::vector<std::string> servers;
        std::string interface;
        bool noIPv6 = false;

        static Resolver none() { return {}; }
        static Resolver wait() { return {Kind::wait, {}, {}, false}; }
        bool operator==(const Resolver&) const = default;
    };

    // What the service reads and tells outside its tables.
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        virtual KernelRoutes& kernel() = 0;
        // The policy in force now.
        virtual Policy currentPolicy() = 0;
        // Names DNS answers gave for the address.
        virtual std::vector<std::string> lookedUpNames(const std::string& address) = 0;
        // Drops the route probe's remembered answer for the address.
        virtual void forgetRoute(const std::string& address) = 0;
        virtual bool defaultIsTunnel() = 0;
        // Adds a listener of the routing socket; listeners are never removed.
        virtual void listen(RoutingSocket::Listener listener) = 0;
        virtual const platform::Logger& log() = 0;
        // What a planning pass reads: the configuration without its list
        // texts, and the allow list's first names (null when there are none).
        virtual FilterConfig configuration() = 0;
        virtual std::shared_ptr<const FilterConfig::LeadingNames> resolverNames() = 0;
        virtual bool listsClose() = 0;
        virtual std::optional<Network> network() = 0;
        virtual std::vector<std::string> globalServers() = 0;
        virtual Links& links() = 0;
        // Read under the flag's own lock, with ours held.
        virtual bool dnsProxyRunning() = 0;
        // The session the resolver entry is written through; none without a store.
        virtual platform::DynamicStore::Session* resolverSession() = 0;
        // Where the entry also goes to systemd-resolved as the physical
        // link's settings; none where it stays in the store only.
        virtual ResolvedLink* resolvedLink() = 0;
        // Tells the system resolver to drop its cached answers; false when
        // there is none to tell or it refused.
        virtual bool flushResolver() = 0;

        // The shared route probe, looked-up names, filter state and routing socket.
        static Neighbours& standard();
    };

    static constexpr double aliasLifetime = 3600;
    static constexpr double hostLifetime = 21600;
    static constexpr size_t namesPerEntry = 8;
    static constexpr int64_t cleanStep = 4096;
    static constexpr size_t sharedLimit = 100;
    static constexpr double settleWindow = 10;
    static constexpr double justMade = 2;
    static constexpr double deferral = 0.05;
    static constexpr size_t waiterLimit = 4096;
    static constexpr size_t waitersDropped = 2048;
    static constexpr size_t routeLimit = 30000;
    static constexpr size_t ipv4Share = 15000;
    static constexpr double passInterval = 30;
    static constexpr double passLeeway = 10;
    static constexpr size_t matchDomainLimit = FilterConfig::resolverNameLimit;
    static constexpr double flushDelay = 1.0;
    static constexpr const char* resolverKey = "State:/Network/Service/46454E57-4152-4445-4E52-4F5554455321/DNS";

    explicit SplitRoutes(Neighbours& neighbours);
    virtual ~SplitRoutes() = default;
    SplitRoutes(const SplitRoutes&) = delete;
    SplitRoutes& operator=(const SplitRoutes&) = delete;

    // Made on first use over the standard neighbours; never freed.
    static SplitRoutes& shared();

    // Something that decides the routes changed: plan now, after 2 s and after 8 s.
    virtual void changed();
    // The filter started; routes are planned from now on.
    virtual void started();
    // The filter stopped: waits for a pass in progress, takes every route
    // back and releases every waiter. Never from the queue "split routes".
    virtual void stopped();
    // A DNS answer the filter learned from.
    virtual void answered(const DNSMessage& message);
    // A server name read from a flow to `address`.
    virtual void named(const std::string& host, const std::string& address);
    // True when a listed site's new flow into the tunnel is to be closed.
    virtual bool refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address);
    // True when a route covering the address was made less than 2 s ago.
    virtual bool routeJustMade(const std::string& address);
    // The listed site the address was routed for.
    virtual std::optional<std::string> listedSite(const IPNetwork& address, const std::vector<std::string>& names);
    std::optional<std::string> listedSite(const std::string& address);
    // A site off the list went out directly at a listed site's address.
    virtual void wentShared(const std::optional<std::string>& host, const std::string& address);
    // How the DNS proxy resolves `name`; with `waits`, `wait` while routes settle.
    virtual Resolver resolver(const std::optional<std::string>& name, bool waits);
    // Runs `callback` exactly once: when the routes settled or after `within` seconds.
    virtual void whenRoutesSettled(double within, std::function<void()> callback);
    // The system resolver forgets its cached answers.
    virtual void flushResolverCache();

    // The 30-second re-planning timer is set.
    virtual bool hasTimer();
    // A pass has made a plan: split routing is active.
    virtual bool hasPlan();
    // No plan yet, but one is about to come for the white list.
    virtual bool isSettling();
    // Black-list routes past at least one tunnel.
    virtual bool hasListRoutes();
    // The plan still needs the server name of a flow to the address.
    virtual bool wantsName(const IPNetwork& address);
    // A query for the encrypted-resolver discovery name sent to `server` is refused.
    virtual bool refusesDiscovery(const std::string& server);
    virtual SplitRoutesReport report();

    // The host network of an address that may be routed: neither local nor
    // in 198.18.0.0/15, which proxies and tunnels hand out in place of real ones.
    static std::optional<IPNetwork> routable(const std::string& address);
    // Whether a routing-socket message may have changed what the plan was made from.
    static bool defersPass(const RoutingSocket::Message& message);
    // The most specific route of the address's family holding it; the first of equals.
    static const KernelRoutes::Entry* bestRoute(const IPNetwork& address, const std::vector<KernelRoutes::Entry>& routes);
    // `networks` holds a shorter network that contains `destination`.
    static bool isCovered(const IPNetwork& destination, const NetworkSet& networks);
    // The plan's table sends the address into a tunnel the routes override.
    static bool goesIntoTunnel(const IPNetwork& address, const Plan& plan);
    // The list's networks routed ahead of use, and how many were left beyond the limit.
    static std::pair<NetworkSet, int64_t> computeDesiredNetworks(const SiteList& list, const Plan& plan);
    // At most `routeLimit` networks, the widest of each family first, at
    // least `ipv4Share` of them IPv4; and how many were left out.
    static std::pair<std::vector<IPNetwork>, int64_t> limitNetworks(std::vector<IPNetwork> networks);

    // The name lies below the origin's registrable domain.
    static bool sameRegistrableDomain(std::string_view name, std::string_view origin);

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

protected:
    // For stand-ins in the tests of the service's callers: nothing real runs.
    SplitRoutes();

    // A planning pass: reads the configuration and the policy, keeps the
    // timer, plans, and notes the generation planned for the settle waiters.
    virtual void runPass();
    // Runs the waiters once the planned generation settles the routes (or all, forced).
    void releaseWaiters(int64_t generation, bool force);

private:
    friend class SplitRoutesTestAccess;
    using Line = std::function<void(const platform::Logger&)>;

    // Takes `lock`; on release, after unlocking, does what was noted meanwhile.
    class Hold {
    public:
        explicit Hold(SplitRoutes& routes) : routes(routes), guard(routes.lock) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        SplitRoutes& routes;
        std::unique_lock<std::mutex> guard;
    };

    // What systemd-resolved's copy of the resolver entry is to become.
    struct ResolvedChange {
        enum class Kind {
            adopt,   // take back what an earlier run left
            remove,  // take back our additions
            keep,    // write the entry again only where the link lost it
            write,
        };
        Kind kind = Kind::remove;
        uint32_t link = 0;
        std::vector<std::string> domains;
        std::vector<std::string> servers;
    };

    // Every field is read and written only under `lock`.
    struct Tables {
        std::optional<Plan> plan;
        NetworkMap<Host> hosts;
        NetworkSet networks;
        NetworkMap<Kept> keptIn;
        std::deque<SplitRoutesReport::Shared> shared;   // newest first
        platform::TextMap<Alias> aliases;               // found by a view of a name
        bool stopped = true;
        int64_t generation = 0;                         // counts `changed()`
        NetworkSet ownNow;
        std::optional<std::string> problem;
        int64_t refused = 0;
        int64_t leftOut = 0;
        bool evicting = false;
        int64_t hostsCleanAt = cleanStep;
        int64_t dormantCleanAt = cleanStep;
        int64_t keptCleanAt = cleanStep;
        int64_t aliasesCleanAt = cleanStep;
        std::shared_ptr<platform::DispatchTimer> timer;
        bool watching = false;
        bool routesSettling = false;
        int64_t settledGeneration = 0;
        Uptime changedAt;
        Uptime routesMadeAt{-std::numeric_limits<double>::infinity()};
        std::vector<std::function<void()>> settleWaiters;
        bool proxyWanted = false;
        std::set<std::string> resolverServers;
        NetworkMap<Host> dormant;
        bool adopted = false;
        struct DesiredCache {
            DesiredKey key;
            NetworkSet networks;
            int64_t past = 0;
        };
        std::optional<DesiredCache> desiredCache;
        int64_t networksPast = 0;
        std::vector<std::string> resolverDomains;
        std::vector<std::string> resolverListed;
        // Log lines and route-probe updates noted under `lock`, done once it is released.
        std::vector<Line> lines;
        // Noted under `lock` by work of the queue, done on it once the lock is released.
        std::vector<ResolvedChange> resolvedChanges;
    };

    void scheduledPass(int64_t generation, double delay);
    void routingMessage(const RoutingSocket::Message& message);
    void deferPass();
    std::weak_ptr<SplitRoutes> weak() { return weak_from_this(); }

    // Answers and names
    void noteAnswerLocked(std::string_view name, const DNSMessage& message, Uptime now);
    void noteNameLocked(std::string_view name, const IPNetwork& network, Uptime now);
    void learnAliasesLocked(std::string_view name, const std::vector<std::string>& aliases, const Plan& plan,
                            Uptime now);
    void routeOrKeepLocked(const IPNetwork& network, std::string_view name, bool past, const Plan& plan, Uptime now);
    bool isListedLocked(std::string_view name, const Plan& plan, Uptime now) const;
    bool isSettlingLocked(Uptime now) const;
    bool routesPendingLocked(Uptime now) const;

    // Route upkeep. A `name` is the site's name to note with the address:
    // the hooks of new flows and answers pass a view of theirs, copied only
    // when an entry takes it.
    using NoteName = std::optional<std::string_view>;
    bool routeLocked(const IPNetwork& address, const Plan& plan, NoteName name, bool force, Uptime now);
    bool goesPastLocked(std::string_view name, const Plan& plan, Uptime now) const;
    bool keptInTunnelLocked(const IPNetwork& address, const Plan& plan, Uptime now) const;
    bool servesTunnelSideLocked(const IPNetwork& address, const Plan& plan, Uptime now);
    void takeBackLocked(const IPNetwork& address, NoteName name, bool keep, Uptime now);
    void removeHostLocked(const IPNetwork& address);
    bool coveredByNetworkLocked(const IPNetwork& address, const Plan& plan) const;
    void noteDormantLocked(const IPNetwork& address, NoteName name, const Plan& plan, Uptime now);
    void noteKeptLocked(const IPNetwork& address, NoteName name, Uptime now);
    void scheduleEvictionLocked();
    void evict();
    std::vector<IPNetwork> staleHostsLocked(Uptime now);
    void restoreHostsLocked(const std::vector<IPNetwork>& addresses);
    void tearDownLocked(const std::optional<std::string>& problem);
    void removeAllRoutesLocked();
    NetworkSet ownDestinations();
    int removeRetried(const IPNetwork& destination);
    void noteLocked(Line line) { tables.lines.push_back(std::move(line)); }
    // The route probe's cache has a lock of its own: it forgets after ours is released.
    void forgetLocked(std::string address) {
        noteLocked([this, address = std::move(address)](const platform::Logger&) { neighbours.forgetRoute(address); });
    }

    // Planning
    void setTimerLocked(bool on);
    // False when the pass could not read the routing table (unsettled).
    bool planPassLocked(bool wanted, const Policy& policy, const FilterConfig::LeadingNames& names);
    void adoptLeftRoutesLocked();
    void replaceShapeLocked(const Plan& old, const Plan& next, Uptime now);
    void reviveDormantLocked(const Plan& plan, Uptime now);
    bool stillWantedLocked(const IPNetwork& destination, const NameSet& names, const Plan& plan, Uptime now);
    // The cache, computed again when what it was computed from changed.
    const Tables::DesiredCache& desiredNetworksLocked(const Plan& plan);
    void applyNetworksLocked(const NetworkSet& desired, const Plan& plan, Uptime now);
    bool dropNetworkLocked(const IPNetwork& destination);
    bool ownRouteExists(const IPNetwork& destination);
    void reviewHostsLocked(const Plan& plan, Uptime now);

    // Resolver entry
    // True when it scheduled a cache flush.
    // `link` is the physical network's interface, which resolved's copy goes to.
    bool setResolverLocked(uint32_t link, const std::vector<std::string>& domains,
                           const std::vector<std::string>& servers, const std::vector<std::string>& listed, bool flush);
    void removeResolverLocked() { setResolverLocked(0, {}, {}, {}, false); }
    // False when the store refused the entry.
    bool writeResolverLocked(platform::DynamicStore::Session& session, uint32_t link,
                             const std::vector<std::string>& domains, const std::vector<std::string>& servers);
    void noteResolvedLocked(ResolvedChange change) { tables.resolvedChanges.push_back(std::move(change)); }
    // Without `lock`, on the queue. A refused write is counted and makes the
    // next pass write the whole entry again.
    void changeResolved(const ResolvedChange& change);
    void noteResolverRefusedLocked(int refused);
    // The entry a pass wants; returns the list names left out and whether a flush was scheduled.
    std::pair<int64_t, bool> planResolverLocked(const Plan& plan, const FilterConfig::LeadingNames& names, Uptime now);
    std::vector<std::string> aliasDomainsLocked(int64_t limit, const Plan& plan, Uptime now) const;
    void scheduleFlush();

    // Flows
    std::optional<std::string> listedSiteLocked(const IPNetwork& address, const std::vector<std::string>& names,
                                                Uptime now) const;

    Neighbours& neighbours;
    const platform::DispatchQueue queue{"split routes"};
    std::mutex lock;
    Tables tables;
};

}  // namespace fenwarden
