#include "FilterExtension/SplitRoutes/KernelRoutes.h"

#include <sys/socket.h>

#include <cerrno>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"

namespace fenwarden {
namespace {

// One set of flag values for every reader of routes.
static_assert(KernelRoutes::gateway == RoutingSocket::gatewayFlag);
static_assert(KernelRoutes::host == RoutingSocket::hostFlag);
static_assert(KernelRoutes::own == RouteProbe::steeringFlag);
static_assert(KernelRoutes::cloned == RoutingSocket::clonedFlag);

size_t addressSize(int family) {
    if (family == AF_INET) return 4;
    if (family == AF_INET6) return 16;
    return 0;
}

}  // namespace

std::vector<KernelRoutes::Entry> KernelRoutes::Entry::of(const platform::netlink::Message& message, int family) {
    const auto route = platform::netlink::readRoute(message);
    if (!route) return {};
    return of(*route, family);
}

std::vector<KernelRoutes::Entry> KernelRoutes::Entry::of(const platform::netlink::RouteRecord& route, int family) {
    const size_t size = addressSize(family);
    if (size == 0 || route.family != family) return {};
    // A default route carries no destination; any other carries a whole address.
    const bool whole = route.destination.size() == size;
    if (!whole && !(route.destination.empty() && route.destinationLength == 0)) return {};
    const auto net = IPNetwork::fromBytes(whole ? platform::ByteSpan(route.destination)
                                                : platform::ByteSpan(platform::Bytes(size, 0)),
                                          route.destinationLength);
    if (!net) return {};

    using Way = platform::netlink::RouteRecord::NextHop;
    const std::vector<Way> ways = route.nextHops.empty() ? std::vector<Way>{{route.outputIndex, route.gateway}}
                                                         : route.nextHops;
    // The gateway flag goes with a gateway of the route's own family; one
    // of another family (RTA_VIA) gives no router.
    const int32_t flags = RoutingSocket::routeFlags(route) & ~gateway;
    std::vector<Entry> entries;
    for (const auto& way : ways) {
        if (!way.gateway.empty() && way.gateway.size() != size) return {};
        Entry entry{*net, uint32_t(std::max(way.outputIndex, 0)), std::nullopt, flags};
        if (!way.gateway.empty()) {
            entry.router = way.gateway;
            entry.flags |= gateway;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

int KernelRoutes::remove(const IPNetwork& net, bool force) {
    if (!force) {
        auto reply = lookup(net);
        if (reply.kind == Reply::Kind::unanswered) reply = lookup(net);
        if (reply.kind == Reply::Kind::unanswered) return EAGAIN;
        // Never a route that this system did not make, nor a wider one.
        if (reply.kind == Reply::Kind::noRoute || reply.entry->net != net || !reply.entry->isOwn()) return ESRCH;
    }
    return send(Change::remove, net, std::nullopt, 0);
}

}  // namespace fenwarden
