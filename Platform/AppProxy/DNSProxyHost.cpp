#include "Platform/AppProxy/DNSProxyHost.h"

#include <arpa/inet.h>
#include <net/if.h>
// After <net/if.h>, which the kernel's headers then leave alone.
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "Platform/AppProxy/ProxyMarks.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Network/SocketAddress.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "dns-interception");
    return *instance;
}

detail::IOLoop& loop() {
    static detail::IOLoop* const instance = new detail::IOLoop();
    return *instance;
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::string addressText(int family, const Bytes& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

SocketAddress socketAddress(int family, const Bytes& address, uint16_t port) {
    SocketAddress out;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address.data(), 4);
        out.length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&v6.sin6_addr, address.data(), 16);
        out.length = sizeof v6;
    }
    return out;
}

std::optional<SocketAddress> parsedAddress(const std::string& host, uint16_t port) {
    Bytes bytes(16);
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
        bytes.resize(4);
        return socketAddress(AF_INET, bytes, port);
    }
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) return socketAddress(AF_INET6, bytes, port);
    return std::nullopt;
}

bool setFlag(int fd, int level, int option) {
    const int on = 1;
    return setsockopt(fd, level, option, &on, sizeof on) == 0;
}

// A socket of the proxy's own: exempt from the interception.
int ownSocket(int family, int type) {
    const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    const uint32_t mark = dnsProxyExemptMark;
    setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    if (family == AF_INET6) setFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY);
    setFlag(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, family == AF_INET ? IP_TRANSPARENT : IPV6_TRANSPARENT);
    return fd;
}

// Bound to the loopback of the family at `port` (0: any free one); -1 when refused.
int boundListener(int family, int type, uint16_t port) {
    const int fd = ownSocket(family, type);
    if (fd < 0) return -1;
    Bytes loopback = family == AF_INET ? Bytes{127, 0, 0, 1} : Bytes(16, 0);
    if (family == AF_INET6) loopback[15] = 1;
    const auto address = socketAddress(family, loopback, port);
    setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
    if (type == SOCK_DGRAM) {
        setFlag(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
                family == AF_INET ? IP_RECVORIGDSTADDR : IPV6_RECVORIGDSTADDR);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return portOf(storage);
}

std::string flowKey(const SocketEnds& ends) {
    return addressText(ends.family, ends.localAddress) + " " + std::to_string(ends.localPort);
}

}  // namespace

// Hands reads to one waiting reader, keeps what comes meanwhile, and ends once.
template <typename Item>
class PendingReads {
public:
    using Reader = std::function<void(std::optional<Item>, std::optional<int>)>;

    void read(Reader reader, const DispatchQueue& queue) {
        std::lock_guard guard(lock);
        waiting = std::move(reader);
        passOnLocked(queue);
    }
    void add(Item item, const DispatchQueue& queue) {
        std::lock_guard guard(lock);
        if (ended) return;
        ready.push_back(std::move(item));
        passOnLocked(queue);
    }
    void end(const DispatchQueue& queue) {
        std::lock_guard guard(lock);
        ended = true;
        passOnLocked(queue);
    }
    bool hasEnded() const {
        std::lock_guard guard(lock);
        return ended;
    }

private:
    void passOnLocked(const DispatchQueue& queue) {
        if (!waiting || (ready.empty() && !ended)) return;
        std::optional<Item> item;
        if (!ready.empty()) {
            item = std::move(ready.front());
            ready.pop_front();
        }
        queue.async([reader = std::move(*waiting), item = std::move(item)]() mutable { reader(std::move(item), {}); });
        waiting.reset();
    }

    mutable std::mutex lock;
    std::deque<Item> ready;
    std::optional<Reader> waiting;
    bool ended = false;
};

struct InterceptingDNSProxyHost::Listeners {
    std::vector<uint64_t> keys;
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;

    ~Listeners() {
        for (uint64_t key : keys) loop().close(key);
    }
};

class InterceptingDNSProxyHost::UDPFlow final : public NEAppProxyUDPFlow {
public:
    UDPFlow(SocketEnds ends, DispatchQueue queue) : ends(std::move(ends)), queue(std::move(queue)) {}

    const SocketEnds ends;
    Owner owner;
    double lastActive = uptime();  // guarded by the host's lock

    void open(Completion completion) override { queue.async([completion] { completion(std::nullopt); }); }
    void closeReadWithError(std::optional<int>) override { reads.end(queue); }
    void closeWriteWithError(std::optional<int>) override {}
    std::optional<NWInterface> networkInterface() const override {
        if (!owner.boundInterface) return std::nullopt;
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(*owner.boundInterface, name)) return std::nullopt;
        return NWInterface{name, int(*owner.boundInterface), NWInterface::InterfaceType::other};
    }
    std::string sourceAppSigningIdentifier() const override { return owner.program; }

    void readDatagrams(std::function<void(std::optional<Datagrams>, std::optional<int>)> completion) override {
        reads.read(std::move(completion), queue);
    }
    // Each answer leaves from the server's own address and port.
    void writeDatagrams(Datagrams datagrams, Completion completion) override {
        const auto program = socketAddress(ends.family, ends.localAddress, ends.localPort);
        for (const auto& [data, endpoint] : datagrams) {
            const auto from = parsedAddress(endpoint.host.text.substr(0, endpoint.host.text.find('%')), endpoint.port);
            if (!from || from->storage.ss_family != ends.family) continue;
            const int fd = ownSocket(ends.family, SOCK_DGRAM);
            if (fd < 0) continue;
            setFlag(fd, SOL_SOCKET, SO_REUSEADDR);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from->storage), from->length) == 0) {
                ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&program.storage),
                         program.length);
            }
            ::close(fd);
        }
        if (completion) queue.async([completion] { completion(std::nullopt); });
    }

    void deliver(Bytes data) {
        reads.add({{std::move(data), NWEndpoint::hostPort(addressText(ends.family, ends.remoteAddress), ends.remotePort)}},
                  queue);
    }
    void end() { reads.end(queue); }

private:
    const DispatchQueue queue;
    PendingReads<Datagrams> reads;
};

class InterceptingDNSProxyHost::TCPFlow final : public NEAppProxyTCPFlow,
                                               public std::enable_shared_from_this<TCPFlow> {
public:
    TCPFlow(int fd, SocketEnds ends, DispatchQueue queue) : fd(fd), ends(std::move(ends)), queue(std::move(queue)) {}
    ~TCPFlow() override {
        if (key) loop().close(key);
    }

    const int fd;
    const SocketEnds ends;
    Owner owner;

    void start() {
        std::weak_ptr<TCPFlow> weak = weak_from_this();
        key = loop().watch(fd, EPOLLIN | EPOLLRDHUP, [weak](uint32_t) {
            if (auto self = weak.lock()) self->readable();
        });
        scheduleIdleCheck(tcpIdle);
    }

    void open(Completion completion) override { queue.async([completion] { completion(std::nullopt); }); }
    void closeReadWithError(std::optional<int>) override {
        ::shutdown(fd, SHUT_RD);
        reads.end(queue);
    }
    void closeWriteWithError(std::optional<int>) override { ::shutdown(fd, SHUT_WR); }
    std::optional<NWInterface> networkInterface() const override { return std::nullopt; }
    std::string sourceAppSigningIdentifier() const override { return owner.program; }
    NWEndpoint remoteEndpoint() const override {
        return NWEndpoint::hostPort(addressText(ends.family, ends.remoteAddress), ends.remotePort);
    }
    void readData(std::function<void(std::optional<Bytes>, std::optional<int>)> completion) override {
        reads.read(std::move(completion), queue);
    }
    void writeData(Bytes data, Completion completion) override {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            sent += size_t(count);
        }
        touch();
        if (completion) queue.async([completion] { completion(std::nullopt); });
    }

private:
    void readable() {
        uint8_t buffer[16384];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (count <= 0) {
            loop().change(key, 0);
            return reads.end(queue);
        }
        touch();
        reads.add(Bytes(buffer, buffer + count), queue);
    }
    void touch() {
        std::lock_guard guard(activity);
        lastActive = uptime();
    }
    void scheduleIdleCheck(double after) {
        std::weak_ptr<TCPFlow> weak = weak_from_this();
        queue.asyncAfter(after, [weak] {
            auto self = weak.lock();
            if (!self || self->reads.hasEnded()) return;
            double idle;
            {
                std::lock_guard guard(self->activity);
                idle = uptime() - self->lastActive;
            }
            if (idle < tcpIdle) return self->scheduleIdleCheck(tcpIdle - idle);
            ::shutdown(self->fd, SHUT_RDWR);
            self->reads.end(self->queue);
        });
    }

    const DispatchQueue queue;
    uint64_t key = 0;
    PendingReads<Bytes> reads;
    std::mutex activity;
    double lastActive = uptime();
};

std::shared_ptr<InterceptingDNSProxyHost> InterceptingDNSProxyHost::make(OwnerOf ownerOf) {
    return std::shared_ptr<InterceptingDNSProxyHost>(new InterceptingDNSProxyHost(std::move(ownerOf)));
}

InterceptingDNSProxyHost::InterceptingDNSProxyHost(OwnerOf ownerOf) : ownerOf(std::move(ownerOf)) {}

InterceptingDNSProxyHost::~InterceptingDNSProxyHost() = default;

namespace {

NetfilterRules::DNSInterception interceptionFor(uint16_t udpPort, uint16_t tcpPort) {
    return {udpPort, tcpPort, dnsProxyExemptMark, dnsProxyRouteMark, InterceptingDNSProxyHost::routeTable};
}

// One datagram and the server it was sent to.
std::optional<std::pair<Bytes, SocketEnds>> receiveIntercepted(int fd, int family) {
    Bytes data(65536);
    sockaddr_storage from{};
    char control[256];
    iovec part{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (count < 0) return std::nullopt;
    data.resize(size_t(count));
    for (cmsghdr* each = CMSG_FIRSTHDR(&message); each; each = CMSG_NXTHDR(&message, each)) {
        const bool original = (family == AF_INET && each->cmsg_level == IPPROTO_IP && each->cmsg_type == IP_ORIGDSTADDR) ||
                              (family == AF_INET6 && each->cmsg_level == IPPROTO_IPV6 &&
                               each->cmsg_type == IPV6_ORIGDSTADDR);
        if (!original) continue;
        sockaddr_storage server{};
        std::memcpy(&server, CMSG_DATA(each), std::min(sizeof server, size_t(each->cmsg_len - CMSG_LEN(0))));
        SocketEnds ends{family, IPPROTO_UDP, addressBytes(from), addressBytes(server), portOf(from), portOf(server)};
        return std::pair{std::move(data), std::move(ends)};
    }
    return std::nullopt;
}

std::optional<SocketEnds> redirectedEnds(int fd, int family) {
    sockaddr_storage from{}, server{};
    socklen_t length = sizeof from;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) return std::nullopt;
    length = sizeof server;
    const int level = family == AF_INET ? SOL_IP : SOL_IPV6;
    const int option = family == AF_INET ? SO_ORIGINAL_DST : IP6T_SO_ORIGINAL_DST;
    if (getsockopt(fd, level, option, &server, &length) != 0) return std::nullopt;
    return SocketEnds{family, IPPROTO_TCP, addressBytes(from), addressBytes(server), portOf(from), portOf(server)};
}

}  // namespace

void InterceptingDNSProxyHost::removeLeftovers() { NetfilterRules::removeDNSInterception(interceptionFor(0, 0)); }

void InterceptingDNSProxyHost::enable(std::shared_ptr<NEDNSProxyProvider> given,
                                      NEDNSProxyProvider::Completion started) {
    auto made = std::make_unique<Listeners>();
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    for (int family : {AF_INET, AF_INET6}) {
        const int udp = boundListener(family, SOCK_DGRAM, made->udpPort);
        const int tcp = boundListener(family, SOCK_STREAM, made->tcpPort);
        if (udp < 0 || tcp < 0) {
            if (udp >= 0) ::close(udp);
            if (tcp >= 0) ::close(tcp);
            log().error("dns interception: no listener for family %d", family);
            continue;
        }
        if (!made->udpPort) made->udpPort = localPort(udp);
        if (!made->tcpPort) made->tcpPort = localPort(tcp);
        made->keys.push_back(loop().watch(udp, EPOLLIN, [weak, udp, family](uint32_t) {
            auto self = weak.lock();
            if (!self) return;
            while (auto got = receiveIntercepted(udp, family)) self->received(std::move(got->first), got->second);
        }));
        made->keys.push_back(loop().watch(tcp, EPOLLIN, [weak, tcp, family](uint32_t) {
            auto self = weak.lock();
            for (;;) {
                const int fd = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                auto ends = redirectedEnds(fd, family);
                if (!self || !ends) {
                    ::close(fd);
                    continue;
                }
                self->accepted(fd, *ends);
            }
        }));
    }
    const auto interception = interceptionFor(made->udpPort, made->tcpPort);
    {
        std::lock_guard guard(lock);
        listeners = std::move(made);
        provider = given;
    }
    if (!NetfilterRules::applyDNSInterception(interception)) log().error("dns interception: rules not in force");
    given->startProxy(std::move(started));
}

void InterceptingDNSProxyHost::disable(NEProviderStopReason reason) {
    std::shared_ptr<NEDNSProxyProvider> stopping;
    std::unique_ptr<Listeners> closing;
    std::map<std::string, std::shared_ptr<UDPFlow>> ending;
    {
        std::lock_guard guard(lock);
        stopping = std::exchange(provider, nullptr);
        closing = std::move(listeners);
        ending.swap(udpFlows);
    }
    if (closing) NetfilterRules::removeDNSInterception(interceptionFor(closing->udpPort, closing->tcpPort));
    for (auto& [key, flow] : ending) flow->end();
    if (stopping) stopping->stopProxy(reason, [] {});
}

size_t InterceptingDNSProxyHost::udpFlowCount() const {
    std::lock_guard guard(lock);
    return udpFlows.size();
}

void InterceptingDNSProxyHost::received(Bytes data, SocketEnds ends) {
    const std::string key = flowKey(ends);
    std::shared_ptr<UDPFlow> flow;
    bool fresh = false;
    {
        std::lock_guard guard(lock);
        if (!provider) return;
        auto found = udpFlows.find(key);
        if (found == udpFlows.end()) {
            if (udpFlows.size() >= udpFlowLimit) evictLongestIdleLocked();
            flow = std::make_shared<UDPFlow>(ends, queue);
            udpFlows.emplace(key, flow);
            fresh = true;
        } else {
            flow = found->second;
        }
        flow->lastActive = uptime();
    }
    flow->deliver(std::move(data));
    if (!fresh) return;
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    queue.asyncAfter(udpIdle, [weak, key] {
        if (auto self = weak.lock()) self->endIdle(key);
    });
    DispatchQueue::global().async([weak, flow] {
        if (auto self = weak.lock()) self->handOver(flow, flow->ends);
    });
}

void InterceptingDNSProxyHost::accepted(int fd, SocketEnds ends) {
    auto flow = std::make_shared<TCPFlow>(fd, std::move(ends), queue);
    flow->start();
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    DispatchQueue::global().async([weak, flow] {
        if (auto self = weak.lock()) self->handOver(flow, flow->ends);
    });
}

// Names the flow's program (a blocking look-up: on a worker) and offers it.
void InterceptingDNSProxyHost::handOver(std::shared_ptr<NEAppProxyFlow> flow, const SocketEnds& ends) {
    const Owner owner = ownerOf(ends);
    if (auto udp = std::dynamic_pointer_cast<UDPFlow>(flow)) udp->owner = owner;
    if (auto tcp = std::dynamic_pointer_cast<TCPFlow>(flow)) tcp->owner = owner;
    std::shared_ptr<NEDNSProxyProvider> current;
    {
        std::lock_guard guard(lock);
        current = provider;
    }
    if (!current || !current->handleNewFlow(flow)) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
    }
}

void InterceptingDNSProxyHost::endIdle(const std::string& key) {
    std::shared_ptr<UDPFlow> ended;
    double left = 0;
    {
        std::lock_guard guard(lock);
        auto found = udpFlows.find(key);
        if (found == udpFlows.end()) return;
        const double idle = uptime() - found->second->lastActive;
        if (idle < udpIdle) {
            left = udpIdle - idle;
        } else {
            ended = found->second;
            udpFlows.erase(found);
        }
    }
    if (ended) return ended->end();
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    queue.asyncAfter(left, [weak, key] {
        if (auto self = weak.lock()) self->endIdle(key);
    });
}

void InterceptingDNSProxyHost::evictLongestIdleLocked() {
    auto oldest = udpFlows.end();
    double oldestAt = std::numeric_limits<double>::infinity();
    for (auto each = udpFlows.begin(); each != udpFlows.end(); ++each) {
        if (each->second->lastActive < oldestAt) {
            oldestAt = each->second->lastActive;
            oldest = each;
        }
    }
    if (oldest == udpFlows.end()) return;
    oldest->second->end();
    udpFlows.erase(oldest);
}

}  // namespace platform
