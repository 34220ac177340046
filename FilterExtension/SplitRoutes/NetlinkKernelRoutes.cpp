/*
 * Changes, looks up and lists kernel routes through rtnetlink requests sent over the Exchange that
 * the object was given. A change or a lookup is one exchange. A dump needs two, the policy rules
 * first and then the routes, and starts over when the kernel marks either as interrupted. It then
 * walks the rules in priority order and collects the entries of the tables that unmarked traffic
 * from this host is looked up in, so the order of the result follows the order of the rules.
 */
#include "FilterExtension/SplitRoutes/NetlinkKernelRoutes.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>

namespace fenwarden {
namespace {

using platform::netlink::Message;
using platform::netlink::RouteRecord;
using platform::netlink::RuleRecord;

// The kernel answers a dump at once; one that stops without its end fails
// instead of waiting for ever.
constexpr double dumpReadTimeout = 2;
// About a million reads is no real limit for a large table; a stalled dump is ended by the timeout
// of a single read.
constexpr int dumpReads = 1 << 20;

class SystemExchange final : public NetlinkKernelRoutes::Exchange {
public:
    Outcome exchange(platform::Bytes request, double readTimeout, int maxReads,
                     const std::function<void(const Message&)>& each) override {
        auto socket = platform::netlink::NetlinkSocket::open();
        // An outcome with error 0 means success, so a failed open without an errno is reported as
        // EIO.
        if (!socket) return {errno != 0 ? errno : EIO, false};
        socket->setReceiveTimeout(readTimeout);
        Outcome outcome;
        outcome.error = socket->exchange(std::move(request), each, maxReads, &outcome.interrupted);
        return outcome;
    }
};

// Whether a packet of this host without a mark is looked up in the rule's
// table: rules for other links, users, sources or marks are passed over.
bool takesUnmarkedTraffic(const RuleRecord& rule) {
    // Rules with other actions, such as blackhole or goto, lead to no table whose routes could be
    // listed.
    if (rule.action != FR_ACT_TO_TBL || rule.table == 0) return false;
    if (rule.matchesInput || rule.matchesOutput || rule.matchesUsers || rule.sourceLength > 0) return false;
    // Inversion flips the mark test below. A rule "not fwmark 5" gives (5 == 0) != true, which is
    // true, so its table counts for unmarked traffic; a plain "fwmark 5" gives false.
    const bool inverted = (rule.flags & FIB_RULE_INVERT) != 0;
    if (!rule.matchesMark()) return !inverted;
    // No mark reads as mark 0.
    return (rule.mark == 0) != inverted;
}

// A suppress length of 0 hides the default route (0 <= 0) but leaves a /1 or longer one visible. A
// rule without the setting hides nothing.
bool suppressed(const RouteRecord& route, const RuleRecord& rule) {
    return rule.suppressPrefixLength && uint32_t(route.destinationLength) <= *rule.suppressPrefixLength;
}

// Entries that compare equal must agree in these three fields, or the set would keep both. Entries
// differing elsewhere may share a hash and are told apart by equality.
struct EntryHash {
    size_t operator()(const KernelRoutes::Entry& entry) const noexcept {
        return std::hash<IPNetwork>()(entry.net) ^ (size_t(entry.interface) << 1) ^ (size_t(entry.flags) << 7);
    }
};

}  // namespace

struct NetlinkKernelRoutes::Tables {
    std::vector<RuleRecord> rules;
    std::vector<RouteRecord> routes;
};

NetlinkKernelRoutes::Exchange& NetlinkKernelRoutes::Exchange::system() {
    static auto* const exchange = new SystemExchange;  // lives as long as the process
    return *exchange;
}

// Never destroyed, so the reference stays valid while other statics are torn down at exit.
KernelRoutes& KernelRoutes::system() {
    static auto* const routes = new NetlinkKernelRoutes(NetlinkKernelRoutes::Exchange::system());
    return *routes;
}

// The exchange is held by reference and must outlive this object.
NetlinkKernelRoutes::NetlinkKernelRoutes(Exchange& exchange) : link(exchange) {}

int NetlinkKernelRoutes::send(Change change, const IPNetwork& net, const std::optional<platform::Bytes>& router,
                              uint32_t scope) {
    // An IPv4 router (4 bytes) for an IPv6 network (16 bytes) is refused here, before anything is
    // sent.
    if (router && router->size() != net.bytes().size()) return EINVAL;
    const platform::netlink::RouteChange route{net.bytes(), net.prefix(), platform::netlink::ownRouteProtocol};
    // Router and scope matter to an add alone; a delete ignores both.
    auto request = change == Change::add
                       ? platform::netlink::routeAddRequest(route, router ? platform::ByteSpan(*router)
                                                                          : platform::ByteSpan(),
                                                            int(scope))
                       : platform::netlink::routeDeleteRequest(route);
    return link.exchange(std::move(request), lookupReadTimeout, lookupReads, [](const Message&) {}).error;
}

KernelRoutes::Reply NetlinkKernelRoutes::lookup(const IPNetwork& net) {
    const int family = net.v6() ? AF_INET6 : AF_INET;
    std::optional<Entry> found;
    const auto outcome = link.exchange(platform::netlink::routeMatchRequest(net.bytes()), lookupReadTimeout,
                                       lookupReads, [&](const Message& message) {
                                           // Of a message with several entries the first is kept,
                                           // and a later message with entries replaces an earlier
                                           // one.
                                           auto entries = Entry::of(message, family);
                                           if (!entries.empty()) found = std::move(entries.front());
                                       });
    // These errors are the kernel's definite answer that nothing matches. Other errors, and a
    // success without a usable entry, become "unanswered", so that a caller does not take a failed
    // question for a missing route.
    if (outcome.error == ENETUNREACH || outcome.error == EHOSTUNREACH || outcome.error == ESRCH) {
        return Reply::noRoute();
    }
    if (outcome.error != 0 || !found) return Reply::unanswered();
    return Reply::routeTo(std::move(*found));
}

std::optional<NetlinkKernelRoutes::Tables> NetlinkKernelRoutes::readTables(int family, bool& interrupted) {
    Tables tables;
    auto outcome = link.exchange(platform::netlink::ruleDumpRequest(family), dumpReadTimeout, dumpReads,
                                 [&](const Message& message) {
                                     if (auto rule = platform::netlink::readRule(message)) {
                                         tables.rules.push_back(*rule);
                                     }
                                 });
    // Set before each return, because dump() retries on an interruption but gives up on a plain
    // failure.
    interrupted = outcome.interrupted;
    if (outcome.error != 0 || outcome.interrupted) return std::nullopt;
    outcome = link.exchange(platform::netlink::routeDumpRequest(family), dumpReadTimeout, dumpReads,
                            [&](const Message& message) {
                                if (auto route = platform::netlink::readRoute(message)) {
                                    tables.routes.push_back(std::move(*route));
                                }
                            });
    interrupted = outcome.interrupted;
    if (outcome.error != 0 || outcome.interrupted) return std::nullopt;
    return tables;
}

std::optional<std::vector<KernelRoutes::Entry>> NetlinkKernelRoutes::dump(int family) {
    std::optional<Tables> tables;
    for (int attempt = 0; attempt < dumpAttempts && !tables; ++attempt) {
        bool interrupted = false;
        tables = readTables(family, interrupted);
        // A failure that is not an interruption ends the dump at once; an interrupted reading goes
        // round again until the attempts run out.
        if (!tables && !interrupted) return std::nullopt;
    }
    if (!tables) return std::nullopt;

    // Holds pointers into tables->routes, which must not grow or be reordered from here on.
    std::map<uint32_t, std::vector<const RouteRecord*>> byTable;
    for (const auto& route : tables->routes) {
        if (route.type == RTN_UNICAST) byTable[route.table].push_back(&route);
    }
    // Lower priority numbers are consulted first. The stable sort keeps rules of equal priority in
    // the order the kernel listed them.
    std::stable_sort(tables->rules.begin(), tables->rules.end(),
                     [](const RuleRecord& a, const RuleRecord& b) { return a.priority < b.priority; });
    std::vector<Entry> entries;
    std::unordered_set<Entry, EntryHash> seen;
    for (const auto& rule : tables->rules) {
        if (!takesUnmarkedTraffic(rule)) continue;
        for (const auto* route : byTable[rule.table]) {
            // Suppression belongs to the rule, not the route: a default route hidden under one
            // rule can still be added by a later rule for the same table.
            if (suppressed(*route, rule)) continue;
            for (auto& entry : Entry::of(*route, family)) {
                // The set stores its own copy, so the entry can be moved afterwards. A repeated
                // entry keeps the place of its first appearance.
                if (seen.insert(entry).second) entries.push_back(std::move(entry));
            }
        }
    }
    return entries;
}

}  // namespace fenwarden
