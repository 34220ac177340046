/*
 * Takes over the DNS flows of programs and sends each query to the server that fits its name. A
 * UDP flow is read batch by batch in serve, which picks a route for every datagram and passes it
 * to forward; a TCP flow is handed to DNSOverTCP, which uses the same routes and interface
 * choices. Forwarders are shared between flows by server, port and interface, and are swept when
 * their table grows. That table, the cache of usual interfaces and the set of interfaces already
 * logged are kept under `lock`, and route probes run outside it. Callbacks hold the provider
 * weakly, so flows do not keep it alive.
 */
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"

#include <algorithm>
#include <limits>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/Lookups.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "FilterExtension/DNSProxy/DNSOverTCP.h"
#include "FilterExtension/SplitRoutes/DNSProxyRunning.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

using platform::Bytes;
using platform::ByteSpan;
using platform::NWInterface;

namespace {

constexpr uint16_t typeAAAA = 28;

using platform::uptime;

}  // namespace

// Binds the services to the process-wide shared objects. The rest of the provider reaches routes,
// interfaces and learned names through these members, so another set can be passed to make().
DNSProxyProvider::Services DNSProxyProvider::Services::standard() {
    Services services;
    services.splitRoutes = SplitRoutes::shared().shared_from_this();
    services.routeTable = [](const std::string& address) { return RouteProbe::shared().table(address); };
    services.routeInterface = [](const std::string& address) { return RouteProbe::shared().interfaceFor(address); };
    services.isRealNetwork = [](const std::string& name) { return Interfaces::shared().isRealNetwork(name); };
    services.learn = [](ByteSpan reply, bool tcp) { Lookups::shared().learn(reply, tcp, std::nullopt); };
    return services;
}

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make(Services services, std::unique_ptr<RealInterfaces> interfaces,
                                                         platform::Logger log) {
    return std::shared_ptr<DNSProxyProvider>(
        new DNSProxyProvider(std::move(services), std::move(interfaces), std::move(log)));
}

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make() {
    return make(Services::standard(), std::make_unique<RealInterfaces>(), FilterLog::main());
}

DNSProxyProvider::DNSProxyProvider(Services services, std::unique_ptr<RealInterfaces> interfaces, platform::Logger log)
    : services(std::move(services)), interfaces(std::move(interfaces)), log(std::move(log)) {}

void DNSProxyProvider::startProxy(Completion completion) {
    // The flag is set before the routes are told of a change, so that whatever they do in response
    // already finds the proxy running.
    dnsProxyRunning.set(true);
    log.log("dns proxy: started");
    services.splitRoutes->changed();
    // The flush comes a second later and does not hold up the completion; the weak pointer lets
    // the routes go in the meantime.
    platform::DispatchQueue::global().asyncAfter(1.0, [routes = std::weak_ptr(services.splitRoutes)] {
        if (auto alive = routes.lock()) alive->flushResolverCache();
    });
    completion(std::nullopt);
}

void DNSProxyProvider::stopProxy(platform::NEProviderStopReason reason, std::function<void()> completion) {
    dnsProxyRunning.set(false);
    log.log("dns proxy: stopped (%ld)", static_cast<long>(reason));
    {
        std::lock_guard guard(lock);
        // Each forwarder is closed on its own queue, not under this lock. The block holds its own
        // reference, so clearing the table right after does not destroy a forwarder before it is
        // closed.
        for (const auto& [key, each] : forwarders) {
            each->queue().async([forwarder = each] { forwarder->close(); });
        }
        forwarders.clear();
    }
    platform::DispatchQueue::global().asyncAfter(2.0, [routes = std::weak_ptr(services.splitRoutes)] {
        if (auto alive = routes.lock()) alive->changed();
    });
    completion();
}

std::optional<std::string> DNSProxyProvider::scopedInterface(const platform::NEAppProxyFlow& flow) {
    const auto interface = flow.networkInterface();
    // Only a flow bound to a real network counts as scoped. Any other binding is treated as none,
    // and its queries are routed by name.
    if (!interface || !services.isRealNetwork(interface->name)) return std::nullopt;
    bool first;
    {
        std::lock_guard guard(lock);
        // insert tells whether the name is new, so each interface is logged once; the logging
        // itself waits until the lock is free.
        first = scopedSeen.insert(interface->name).second;
    }
    if (first) log.log("dns proxy: lookups bound to %{public}s", interface->name);
    return interface->name;
}

// Returns true once the flow is taken, before it has opened; an opening that fails later closes
// both sides with its error. False leaves the flow alone: it is neither UDP nor TCP, or it is TCP
// without a known remote endpoint.
bool DNSProxyProvider::handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) {
    const auto scoped = scopedInterface(*flow);
    std::weak_ptr<DNSProxyProvider> weak = weak_from_this();
    if (auto udp = std::dynamic_pointer_cast<platform::NEAppProxyUDPFlow>(flow)) {
        ProxyFlows::open(*udp, [weak, udp, scoped](std::optional<int> error) {
            if (error) {
                udp->closeReadWithError(error);
                udp->closeWriteWithError(error);
                return;
            }
            auto self = weak.lock();
            if (!self) return;
            // The signing identifier goes along with every query of the flow, as the forwarder
            // bounds the queries in flight per program.
            const std::string program = udp->sourceAppSigningIdentifier();
            ProxyFlows::readDatagrams(udp, [weak, udp, scoped, program](auto batch) {
                if (auto self = weak.lock()) self->serve(std::move(batch), udp, scoped, program);
            });
        });
        return true;
    }
    if (auto tcp = std::dynamic_pointer_cast<platform::NEAppProxyTCPFlow>(flow)) {
        auto server = ProxyFlows::remoteEndpoint(*tcp);
        if (!server) return false;
        ProxyFlows::open(*tcp, [weak, tcp, server = *server, scoped](std::optional<int> error) {
            if (error) {
                tcp->closeReadWithError(error);
                tcp->closeWriteWithError(error);
                return;
            }
            if (auto self = weak.lock()) DNSOverTCP::start(tcp, server, scoped, self);
        });
        return true;
    }
    return false;
}

void DNSProxyProvider::serve(std::optional<std::vector<ProxyFlows::Datagram>> batch,
                             const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow,
                             const std::optional<std::string>& scoped, const std::string& program) {
    // No batch means that reading has ended, so both sides close and no further read is asked for.
    if (!batch) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
        return;
    }
    SplitRoutes& routes = *services.splitRoutes;
    for (auto& datagram : *batch) {
        const auto message = DNSMessage::parse(datagram.data);
        std::optional<std::string> name;
        // A datagram that does not parse as a query is still forwarded, but without a name to
        // route by. The same holds for a scoped flow, whose binding decides instead.
        if (message && message->isQuery && !scoped) name = message->name;
        const auto route = routes.resolver(name, true);
        if (route.kind != SplitRoutes::Resolver::Kind::wait) {
            forward(std::move(datagram), route, message, program, scoped);
            continue;
        }
        const double asked = uptime();
        std::weak_ptr<DNSProxyProvider> weak = weak_from_this();
        // Only this datagram waits: it is copied into the callback while the loop goes on with the
        // rest of the batch. The route is asked for again afterwards, and forward uses the
        // program's own server unless servers are named.
        routes.whenRoutesSettled(settleWait, [weak, datagram, message, program, scoped, name, asked] {
            auto self = weak.lock();
            if (!self) return;
            self->log.info("dns proxy: a listed name waited %ld ms for the routes",
                           static_cast<long>((uptime() - asked) * 1000));
            const auto settled = self->services.splitRoutes->resolver(name, false);
            self->forward(datagram, settled, message, program, scoped);
        });
    }
    std::weak_ptr<DNSProxyProvider> weak = weak_from_this();
    // The next read is asked for once the whole batch has been handed on, so a flow has one read
    // open at a time. It does not wait for replies, which can come back in any order.
    ProxyFlows::readDatagrams(flow, [weak, flow, scoped, program](auto next) {
        if (auto self = weak.lock()) self->serve(std::move(next), flow, scoped, program);
    });
}

void DNSProxyProvider::forward(ProxyFlows::Datagram datagram, const SplitRoutes::Resolver& route,
                               const std::optional<DNSMessage>& message, const std::string& program,
                               const std::optional<std::string>& scoped) {
    const bool asksListed = route.kind == SplitRoutes::Resolver::Kind::ask && !route.servers.empty();
    if (asksListed && route.noIPv6 && message && message->type == typeAAAA) {
        // When the route has no IPv6, the AAAA query is answered here with no records, and no
        // server is asked. If no empty answer can be built, the query goes on to the server like
        // any other.
        if (auto empty = emptyAnswer(datagram.data)) return datagram.answer(std::move(*empty));
    }
    // Learning comes before answering, so the reply is handed to `learn` before the program can
    // act on the address. Only the answer function is moved out of the datagram; its data is still
    // needed for the sends below.
    DNSForwarder::Reply reply = [learn = services.learn, answer = std::move(datagram.answer)](Bytes bytes) {
        learn(bytes, false);
        answer(std::move(bytes));
    };
    if (asksListed) {
        const auto interface = interfaceNamed(route.interface);
        const auto first = forwarder(route.servers[0], "53", interface);
        // A forwarder answers a query once: only a second server's answer can be one too many.
        if (route.servers.size() < 2) return first->send(datagram.data, program, std::move(reply));
        // Both servers' replies share one flag, and the first to claim it is learned and passed
        // on; the later one is dropped. With a delay of d, a reply before d means the second
        // server is never asked, and one after d races with the second server's.
        auto flag = std::make_shared<platform::OnceFlag>();
        DNSForwarder::Reply once = [flag, reply = std::move(reply)](Bytes bytes) {
            if (flag->claim()) reply(std::move(bytes));
        };
        first->send(datagram.data, program, once);
        std::weak_ptr<DNSProxyProvider> weak = weak_from_this();
        // The second server gets the same query on the same interface. Servers after the second
        // are not used.
        queue.asyncAfter(secondServerAfter, [weak, flag, server = route.servers[1], interface, data = datagram.data,
                                             program, once] {
            auto self = weak.lock();
            if (!self || flag->isClaimed()) return;
            self->forwarder(server, "53", interface)->send(data, program, once);
        });
        return;
    }
    // The flow's own binding goes first. If it has none, or its interface is not found, the usual
    // one for the server is used, and that may be none, which leaves the connection unbound.
    std::optional<NWInterface> interface;
    if (scoped) interface = interfaceNamed(*scoped);
    if (!interface) interface = usualInterface(datagram.host);
    forwarder(datagram.host, datagram.port, interface)->send(datagram.data, program, std::move(reply));
}

std::optional<NWInterface> DNSProxyProvider::interfaceNamed(const std::string& name) const {
    return interfaces->interface(name);
}

std::shared_ptr<DNSForwarder> DNSProxyProvider::forwarder(const std::string& server, const std::string& port,
                                                          const std::optional<NWInterface>& interface) {
    // The interface is part of the key because one server may be reached over several networks,
    // each needing its own connection. Without an interface the key ends in a dash, as in
    // server|53|-.
    const std::string key = server + "|" + port + "|" + (interface ? interface->name : "-");
    std::lock_guard guard(lock);
    if (auto found = forwarders.find(key); found != forwarders.end()) return found->second;
    // The sweep runs before the new entry is added and under the same lock, so room is made first
    // and the new forwarder cannot be swept at once.
    if (forwarders.size() >= sweepFrom) sweepLocked();
    auto made = DNSForwarder::make(server, platform::NWEndpoint::parsePort(port).value_or(53), interface);
    forwarders.emplace(key, made);
    return made;
}

// Idle and stale forwarders go; when that leaves the table at its cap, the
// least recently active one goes too, so that a program asking ever more
// servers cannot make the daemon hold a socket for each.
void DNSProxyProvider::sweepLocked() {
    const double now = uptime();
    auto leastActive = forwarders.end();
    double leastActiveAt = std::numeric_limits<double>::infinity();
    for (auto each = forwarders.begin(); each != forwarders.end();) {
        const auto counts = each->second->counts();
        // A forwarder goes when nothing is waiting, or when its last query is older than `expiry`
        // and can no longer be answered. At uptime 100, one that last sent at 91 is 9 seconds old
        // and goes; one that sent at 95 and still waits stays.
        if (counts.waiting == 0 || now - counts.lastSent > DNSForwarder::expiry) {
            auto evicted = each->second;
            evicted->queue().async([evicted] { evicted->close(); });
            each = forwarders.erase(each);
            continue;
        }
        // Only entries that stay are noted, so the iterator is still valid after the loop has
        // erased others.
        if (counts.lastSent < leastActiveAt) {
            leastActiveAt = counts.lastSent;
            leastActive = each;
        }
        ++each;
    }
    if (forwarders.size() < forwarderCap || leastActive == forwarders.end()) return;
    auto evicted = leastActive->second;
    evicted->queue().async([evicted] { evicted->close(); });
    forwarders.erase(leastActive);
}

size_t DNSProxyProvider::forwarderCount() const {
    std::lock_guard guard(lock);
    return forwarders.size();
}

std::optional<NWInterface> DNSProxyProvider::usualInterface(const std::string& server) {
    const double now = uptime();
    // Two levels of none: the outer one means that nothing fresh is cached, the inner one that the
    // cached choice is to bind to no interface. Keeping the second spares servers that need no
    // binding a new probe each time.
    std::optional<std::optional<std::string>> chosen;
    {
        std::lock_guard guard(lock);
        if (auto found = usual.find(server); found != usual.end() && now - found->second.second < usualLifetime) {
            chosen = found->second.first;
        }
    }
    if (!chosen) {
        // Both probes run without the lock, so a slow one does not hold up other queries. Two
        // threads may then probe the same server at once; the later result simply replaces the
        // earlier.
        auto table = services.routeTable(server);
        auto connected = services.routeInterface(server);
        // When both lookups name the same interface, binding would change nothing and the choice
        // becomes none. If the table says en0 and the other lookup says utun3, en0 is kept and the
        // connection is bound to it.
        if (table && connected && *table == *connected) table.reset();
        std::lock_guard guard(lock);
        // The whole cache is dropped once it has grown past the bound; entries are only a shortcut
        // and are probed again when needed.
        if (usual.size() > usualBound) usual.clear();
        usual[server] = {table, now};
        chosen = table;
    }
    if (!*chosen) return std::nullopt;
    // Only the name is cached. The interface is looked up anew each time, so one that has gone
    // gives none.
    return interfaceNamed(**chosen);
}

// Builds a reply without records from a message's header and its single question; it works on a
// query and on a server's reply alike. None when the header is short, the question count is not
// one, or the name is cut off or compressed.
std::optional<Bytes> DNSProxyProvider::emptyAnswer(ByteSpan message) {
    if (message.size() < 12 || message[4] != 0 || message[5] != 1) return std::nullopt;
    size_t offset = 12;
    for (;;) {
        // A name that runs to the end of the message has no end.
        if (offset >= message.size()) return std::nullopt;
        const uint8_t length = message[offset];
        if (length == 0) break;
        // A plain label has at most 63 bytes; larger values are compression pointers or reserved
        // forms, which this walk does not follow.
        if (length > 63) return std::nullopt;
        offset += size_t(length) + 1;
    }
    // The offset is at the name's closing zero, and five bytes cover that zero, the type and the
    // class. For the name a.b it goes 12, 14, 16, so the message needs at least 21 bytes and the
    // answer is exactly those 21.
    if (message.size() < offset + 5) return std::nullopt;
    Bytes answer(message.begin(), message.begin() + long(offset + 5));
    // Keeps the opcode and the recursion-desired bit, clears the authoritative and truncated bits,
    // and marks the message as a response: 0x01 becomes 0x81, and so does 0x85.
    answer[2] = uint8_t((answer[2] & 0x79) | 0x80);
    // Recursion available, with response code 0: the name exists but has no record of this type,
    // which is not the same as a failure.
    answer[3] = 0x80;
    // The answer, authority and additional counts become zero, because everything after the
    // question was cut off.
    std::fill(answer.begin() + 6, answer.begin() + 12, 0);
    return answer;
}

}  // namespace fenwarden
