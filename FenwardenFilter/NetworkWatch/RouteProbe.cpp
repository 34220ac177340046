/*
 * Finds the interface an address leaves through or belongs to, and the one that carries the
 * default route. Text addresses become raw bytes, go to a replaceable `Kernel`, and come back
 * through `answered`, which logs a failure and passes the interface on. `routed` and
 * `interfaceOwning` share one path through `lookedUp`, while the default route is built from the
 * stored primary interface and `routed` probes. Static host routes come from a dump of the
 * kernel's IPv4 routes instead of single lookups. Whether an interface is a tunnel is decided by
 * `RealNetworkCheck` alone.
 */
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "FenwardenFilter/NetworkWatch/StoreFeed.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/DynamicStore/PrimaryInterfaceSource.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {
namespace {

std::optional<platform::Bytes> addressBytes(std::string_view text) {
    if (const auto v4 = IPv4::parse(text)) {
        return platform::Bytes{uint8_t(*v4 >> 24), uint8_t(*v4 >> 16), uint8_t(*v4 >> 8), uint8_t(*v4)};
    }
    if (const auto v6 = IPv6::parse(text)) return platform::Bytes(v6->begin(), v6->end());
    return std::nullopt;
}

bool isZero(platform::ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

// The first match wins, so the order of the snapshot decides when two interfaces carry the same
// address. The comparison covers both lengths, so a 4-byte address cannot match the start of a
// longer one.
std::optional<std::string> ownerIn(const std::vector<Interfaces::Entry>& entries, platform::ByteSpan address) {
    const int family = address.size() == 4 ? AF_INET : AF_INET6;
    for (const auto& entry : entries) {
        if (entry.family == family && entry.bytes && std::equal(entry.bytes->begin(), entry.bytes->end(),
                                                                address.begin(), address.end())) {
            return entry.name;
        }
    }
    return std::nullopt;
}

class SystemKernel final : public RouteProbe::Kernel {
public:
    RouteProbe::Answer table(platform::ByteSpan address) override {
        // Only a socket that could not be opened counts as a failure. A lookup without an output
        // interface gives an empty answer, which sends `route` on to `connected`.
        const auto answer = platform::netlink::lookupRoute(address);
        if (answer.openError != 0) return {std::nullopt, RouteProbe::Failure{"route socket", answer.openError}};
        if (!answer.outputIndex) return {};
        return {platform::netlink::interfaceName(*answer.outputIndex), std::nullopt};
    }

    // Connecting a UDP socket sends no packet: the kernel just picks a route and a source address.
    // `getsockname` reads that source back, and the interface owning it is the answer.
    RouteProbe::Answer connected(platform::ByteSpan address) override {
        sockaddr_storage target{};
        socklen_t length = 0;
        if (address.size() == 4) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(target);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(53);
            std::memcpy(&v4.sin_addr, address.data(), 4);
            length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(53);
            std::memcpy(&v6.sin6_addr, address.data(), 16);
            length = sizeof v6;
        }
        const int probe = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return {std::nullopt, RouteProbe::Failure{"socket", errno}};
        RouteProbe::Answer answer;
        if (connect(probe, reinterpret_cast<sockaddr*>(&target), length) != 0) {
            // Having no route is an ordinary result, for example an IPv6 address on a machine with
            // only IPv4 routes. It stays an empty answer, so it does not use up the single failure
            // line that `answered` logs.
            if (errno != ENETUNREACH && errno != EHOSTUNREACH) answer.failure = RouteProbe::Failure{"connect", errno};
        } else {
            sockaddr_storage own{};
            socklen_t ownLength = sizeof own;
            if (getsockname(probe, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0) {
                answer.interface = ownerIn(snapshot(), sourceBytes(own));
            }
        }
        close(probe);
        return answer;
    }

    std::vector<Interfaces::Entry> snapshot() override { return Interfaces::snapshot(); }

    // None means the dump failed, while an empty list means no route qualified; `hostRoutes` keeps
    // only the second in its cache.
    std::optional<std::vector<RouteProbe::KernelRoute>> ipv4Routes() override {
        const auto routes = platform::netlink::dumpRoutes(AF_INET);
        if (!routes) return std::nullopt;
        std::vector<RouteProbe::KernelRoute> result;
        for (const auto& route : *routes) {
            // The local table holds the machine's own and broadcast addresses, and types such as
            // blackhole or unreachable lead to no interface, so neither tells where traffic goes.
            if (route.table == RT_TABLE_LOCAL || route.type != RTN_UNICAST) continue;
            result.push_back({route.destination, route.destinationLength, RoutingSocket::routeFlags(route),
                              platform::netlink::interfaceName(route.outputIndex)});
        }
        return result;
    }

private:
    // The span points into `own`, which must outlive it. Whatever is not AF_INET is read as IPv6,
    // which holds because the probe socket is made for one of these two families.
    static platform::ByteSpan sourceBytes(const sockaddr_storage& own) {
        if (own.ss_family == AF_INET) {
            return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(own).sin_addr), 4};
        }
        return {reinterpret_cast<const sockaddr_in6&>(own).sin6_addr.s6_addr, 16};
    }
};

}  // namespace

// `findDefault` also picks from this list by position: index 0 must stay an IPv4 address and index
// 2 the IPv6 one.
const std::array<std::string, 3>& RouteProbe::samples() {
    static const std::array<std::string, 3> list{"1.1.1.1", "8.8.8.8", "2606:4700:4700::1111"};
    return list;
}

RouteProbe::Kernel& RouteProbe::Kernel::system() {
    static SystemKernel kernel;
    return kernel;
}

RouteProbe::RouteProbe(Kernel& kernel, RealNetworkCheck& networks, platform::DynamicStore& store,
                       const platform::Clock& clock, platform::Logger log)
    : kernel(kernel), networks(networks), store(store.session("route probe")), clock(clock), log(std::move(log)) {}

RouteProbe& RouteProbe::shared() {
    // A function-local static is initialised once even when several threads call first, so the
    // feed is set up a single time.
    static RouteProbe* const probe = [] {
        auto& store = platform::DynamicStore::shared();
        feedPrimaryInterface(RoutingSocket::shared(), std::make_shared<platform::PrimaryInterfaceSource>(
                                                          store, platform::PrimaryInterfaceSource::kernelLookup()));
        // Never freed: every flow asks it until the process ends.
        return new RouteProbe(Kernel::system(), Interfaces::shared(), store, platform::Clock::current(),
                              FilterLog::main());
    }();
    return *probe;
}

uint32_t RouteProbe::sequence() {
    return platform::netlink::nextSequence();
}

bool RouteProbe::isUnspecified(std::string_view text) {
    const auto bytes = addressBytes(text);
    return !bytes || isZero(*bytes);
}

// Measured in uptime, with a strict bound: an answer stored at 12.0 still serves at 12.9 and is
// stale at 13.0.
bool RouteProbe::isFresh(double storedAt) const {
    return clock.uptime() - storedAt < cacheLifetime;
}

// The atomic exchange lets one failure per probe reach the log, even when several threads fail at
// once. It runs only when there is a failure, so successes do not use it up.
std::optional<std::string> RouteProbe::answered(const Answer& answer) {
    if (answer.failure && !failureReported.exchange(true)) {
        log.error("route probe: %{public}s failed, errno %d", std::string(answer.failure->call),
                  answer.failure->error);
    }
    return answer.interface;
}

// Asks the kernel on each call, as does `interfaceFor`; the kept answers are reached through
// `routed`.
std::optional<std::string> RouteProbe::table(const std::string& address) {
    const auto bytes = addressBytes(address);
    if (!bytes) return std::nullopt;
    return answered(kernel.table(*bytes));
}

std::optional<std::string> RouteProbe::interfaceFor(const std::string& address) {
    const auto bytes = addressBytes(address);
    if (!bytes) return std::nullopt;
    return answered(kernel.connected(*bytes));
}

// The caller holds `routeLock`. The outer optional says whether the cache can answer, the inner
// one is the answer: an inner none means the kernel was asked and named no interface, so it need
// not be asked again yet.
std::optional<std::optional<std::string>> RouteProbe::cachedLocked(const Cache& cache, const std::string& address,
                                                                   bool fresh) const {
    if (fresh) return std::nullopt;
    const auto found = cache.find(address);
    if (found == cache.end() || !isFresh(found->second.second)) return std::nullopt;
    return found->second.first;
}

void RouteProbe::storeLocked(Cache& cache, const std::string& address, const std::optional<std::string>& answer) {
    // The size is checked before inserting: at 256 entries a new address is still added, and the
    // store after that empties the map and begins again with one. Dropped answers cost only
    // another kernel question.
    if (cache.size() > cacheBound) cache.clear();
    cache[address] = {answer, clock.uptime()};
}

// The two member pointers pair a question with its cache. With `fresh` the cache is not read, but
// the new answer is still stored for later callers. Since the lock is released while asking, two
// threads may both miss and ask; the later store stays.
std::optional<std::string> RouteProbe::lookedUp(std::optional<std::string> (RouteProbe::*ask)(const std::string&),
                                                Cache RouteProbe::*cache, const std::string& address, bool fresh) {
    {
        std::lock_guard hold(routeLock);
        if (auto cached = cachedLocked(this->*cache, address, fresh)) return *cached;
    }
    const auto answer = (this->*ask)(address);
    std::lock_guard hold(routeLock);
    storeLocked(this->*cache, address, answer);
    return answer;
}

std::optional<std::string> RouteProbe::owner(const std::string& address) {
    const auto bytes = addressBytes(address);
    // The unspecified address stands for no particular interface, so it is refused before the
    // snapshot is taken.
    if (!bytes || isZero(*bytes)) return std::nullopt;
    return ownerIn(kernel.snapshot(), *bytes);
}

// The socket probe runs only when the table lookup names no interface.
std::optional<std::string> RouteProbe::route(const std::string& address) {
    if (auto interface = table(address)) return interface;
    return interfaceFor(address);
}

std::optional<std::string> RouteProbe::interfaceOwning(const std::string& address, bool fresh) {
    return lookedUp(&RouteProbe::owner, &RouteProbe::owners, address, fresh);
}

std::optional<std::string> RouteProbe::routed(const std::string& address, bool fresh) {
    return lookedUp(&RouteProbe::route, &RouteProbe::routes, address, fresh);
}

// Drops only the route answer. The owner of the address and the default route may still be served
// from their own caches.
void RouteProbe::forget(const std::string& address) {
    std::lock_guard hold(routeLock);
    routes.erase(address);
}

// IPv4 is preferred. A missing key, or a field that is not a string, moves on to IPv6 instead of
// ending the search.
std::optional<std::string> RouteProbe::primaryInterface() const {
    for (const char* key : {platform::PrimaryInterfaceSource::ipv4Key, platform::PrimaryInterfaceSource::ipv6Key}) {
        const auto value = store->store().value(key);
        if (!value) continue;
        const auto found = value->find(platform::PrimaryInterfaceSource::field);
        if (found != value->end() && found->is_string()) return found->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> RouteProbe::findDefault(bool fresh) {
    const auto primary = primaryInterface();
    if (primary && !networks.isRealNetwork(*primary)) return primary;
    for (const auto& sample : samples()) {
        const auto interface = routed(sample, fresh);
        if (interface && !networks.isRealNetwork(*interface)) return interface;
    }
    if (primary) return primary;
    // Without a primary, the samples still show which real network is in use, IPv4 first and then
    // IPv6.
    if (auto interface = routed(samples()[0], fresh)) return interface;
    return routed(samples()[2], fresh);
}

std::optional<std::string> RouteProbe::defaultRoute(bool fresh) {
    if (!fresh) {
        std::lock_guard hold(defaultLock);
        if (defaultCache && isFresh(defaultCache->second)) return defaultCache->first;
    }
    // Asked without `defaultLock`, since this may go to the kernel several times. A none is cached
    // like any other answer.
    const auto answer = findDefault(fresh);
    std::lock_guard hold(defaultLock);
    defaultCache = Cached{answer, clock.uptime()};
    return answer;
}

bool RouteProbe::isTunnel(const std::string& interface) {
    return !networks.isRealNetwork(interface);
}

bool RouteProbe::defaultIsTunnel() {
    const auto interface = defaultRoute(false);
    // Having no default route counts as not being a tunnel.
    return interface && isTunnel(*interface);
}

std::vector<RouteProbe::HostRoute> RouteProbe::hostRoutes() {
    {
        std::lock_guard hold(hostRouteLock);
        if (hostRouteCache && isFresh(hostRouteCache->second)) return hostRouteCache->first;
    }
    const auto routes = kernel.ipv4Routes();
    // A failed dump is not cached, so the next call asks again.
    if (!routes) return {};
    // The mask names four flags, of which two must be set and two clear. A route with gateway and
    // static passes; the same route with `steeringFlag` added no longer equals `wanted` and is
    // skipped, which keeps this system's own routes out.
    constexpr int32_t considered = RoutingSocket::gatewayFlag | RoutingSocket::staticFlag | steeringFlag |
                                   RoutingSocket::clonedFlag;
    constexpr int32_t wanted = RoutingSocket::gatewayFlag | RoutingSocket::staticFlag;
    std::vector<HostRoute> found;
    for (const auto& route : *routes) {
        if ((route.flags & considered) != wanted || (route.flags & RoutingSocket::hostFlag) == 0) continue;
        // Reading the destination below needs exactly four bytes.
        if (route.destination.size() != 4 || !route.interface) continue;
        found.push_back({platform::readBigEndian32(route.destination.data()), *route.interface});
    }
    std::lock_guard hold(hostRouteLock);
    hostRouteCache = std::pair{found, clock.uptime()};
    return found;
}

// Matches the whole address, both sides with the first byte most significant. IPv6 text gives
// false, as the list holds IPv4 routes only.
bool RouteProbe::hasRealHostRoute(const std::string& address) {
    const auto destination = IPv4::parse(address);
    if (!destination) return false;
    for (const auto& route : hostRoutes()) {
        if (route.destination == *destination && networks.isRealNetwork(route.interface)) return true;
    }
    return false;
}

}  // namespace fenwarden
