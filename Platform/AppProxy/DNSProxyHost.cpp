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
#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/AppProxy/ProxyMarks.h"
#include "Platform/AppProxy/UnreadDatagrams.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Network/AddressText.h"
#include "Platform/Network/SocketAddress.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "dns-interception");
    return *instance;
}

// UDP and TCP have a thread each, so a burst of TCP work never delays UDP.
detail::IOLoop& udpLoop() {
    static detail::IOLoop* const instance = new detail::IOLoop();
    return *instance;
}

detail::IOLoop& tcpLoop() {
    static detail::IOLoop* const instance = new detail::IOLoop();
    return *instance;
}

// The user of a flow whose socket sock_diag no longer knows (or could not
// be asked): such flows share one budget.
constexpr uint32_t unknownUser = std::numeric_limits<uint32_t>::max();

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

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
        // Every program's queries land here: a burst of them must not be dropped.
        const int room = InterceptingDNSProxyHost::udpReceiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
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

// The program's address and port as they stand: the two families differ in length.
std::string flowKey(const SocketEnds& ends) {
    std::string key(ends.localAddress.begin(), ends.localAddress.end());
    key.push_back(char(ends.localPort >> 8));
    key.push_back(char(ends.localPort & 0xff));
    return key;
}

}  // namespace

size_t weightOf(const Bytes& bytes) { return bytes.size(); }

// Hands reads to one waiting reader, keeps what comes meanwhile, and ends
// once. Counts the bytes it keeps, so that its owner can stop reading.
template <typename Item>
class PendingReads {
public:
    using Reader = std::function<void(std::optional<Item>, std::optional<int>)>;

    // Answers the bytes still kept.
    size_t read(Reader reader, const DispatchQueue& queue) {
        std::lock_guard guard(lock);
        waiting = std::move(reader);
        passOnLocked(queue);
        return held;
    }
    // Answers the bytes kept now.
    size_t add(Item item, const DispatchQueue& queue) {
        std::lock_guard guard(lock);
        if (ended) return held;
        held += weightOf(item);
        ready.push_back(std::move(item));
        passOnLocked(queue);
        return held;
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
            held -= weightOf(*item);
        }
        queue.async([reader = std::move(*waiting), item = std::move(item)]() mutable { reader(std::move(item), {}); });
        waiting.reset();
    }

    mutable std::mutex lock;
    std::deque<Item> ready;
    std::optional<Reader> waiting;
    size_t held = 0;
    bool ended = false;
};

struct InterceptingDNSProxyHost::Listeners {
    std::vector<uint64_t> udpKeys;
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> tcpKeys;
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;

    ~Listeners() {
        for (uint64_t key : udpKeys) udpLoop().close(key);
        for (const auto& key : tcpKeys) tcpLoop().close(*key);
    }
};

// The TCP flows open, in all and per user, and what they hold.
struct InterceptingDNSProxyHost::TCPSlots {
    // False (and logged once until a flow ends) when a cap is reached.
    bool reserve(uint32_t user) {
        bool first = false;
        {
            std::lock_guard guard(lock);
            size_t& mine = perUser[user];
            if (counts.flows < TCPLimits::flows && mine < TCPLimits::flowsPerUser) {
                ++mine;
                ++counts.flows;
                return true;
            }
            if (!mine) perUser.erase(user);
            ++counts.refused;
            first = !fullLogged;
            fullLogged = true;
        }
        if (first) {
            log().error("dns interception: TCP flows refused at their cap (%zu in all, %zu per user; uid %u)",
                        TCPLimits::flows, TCPLimits::flowsPerUser, user);
        }
        return false;
    }
    void release(uint32_t user) {
        std::lock_guard guard(lock);
        auto found = perUser.find(user);
        if (found == perUser.end()) return;
        if (--found->second == 0) perUser.erase(found);
        --counts.flows;
        fullLogged = false;
    }
    void noteHeld(size_t bytes) {
        std::lock_guard guard(lock);
        counts.mostBuffered = std::max(counts.mostBuffered, bytes);
    }
    void noteWakeUp() {
        std::lock_guard guard(lock);
        ++counts.listenerWakeUps;
    }
    // True for the first shortage since a connection was last accepted.
    bool noteShortage() {
        std::lock_guard guard(lock);
        return !std::exchange(shortageLogged, true);
    }
    void noteAccepted() {
        std::lock_guard guard(lock);
        shortageLogged = false;
    }
    TCPCounts current() const {
        std::lock_guard guard(lock);
        return counts;
    }

private:
    mutable std::mutex lock;
    std::map<uint32_t, size_t> perUser;
    TCPCounts counts;
    bool fullLogged = false;
    bool shortageLogged = false;
};

// Sockets bound to the servers' addresses that answers leave from, one per
// server and port, kept for the next answer. A socket is shared while it
// sends, so forgetting them all at the bound never closes one in use.
class InterceptingDNSProxyHost::AnswerSockets {
public:
    static constexpr size_t bound = 64;

    // None when the address cannot be bound.
    std::shared_ptr<const FileDescriptor> from(const SocketAddress& server) {
        const std::string key(reinterpret_cast<const char*>(&server.storage), server.length);
        {
            std::lock_guard guard(lock);
            if (auto found = sockets.find(key); found != sockets.end()) return found->second;
        }
        auto made = std::make_shared<const FileDescriptor>(ownSocket(server.storage.ss_family, SOCK_DGRAM));
        if (!made->valid()) return nullptr;
        setFlag(made->get(), SOL_SOCKET, SO_REUSEADDR);
        if (::bind(made->get(), reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) return nullptr;
        std::lock_guard guard(lock);
        if (sockets.size() >= bound) sockets.clear();
        return sockets.try_emplace(key, made).first->second;
    }

private:
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const FileDescriptor>> sockets;
};

class InterceptingDNSProxyHost::UDPFlow final : public NEAppProxyUDPFlow {
public:
    UDPFlow(SocketEnds given, DispatchQueue queue, std::shared_ptr<AnswerSockets> answerSockets,
            std::shared_ptr<UnreadQueries> unread)
        : ends(std::move(given)), program(socketAddress(ends.family, ends.localAddress, ends.localPort)),
          queue(std::move(queue)), answerSockets(std::move(answerSockets)),
          reads(std::make_shared<UnreadDatagrams>(std::move(unread))) {}

    const SocketEnds ends;
    Owner owner;
    double lastActive = uptime();  // guarded by the host's lock

    // Nothing to open: the provider's first read follows without a hop.
    void open(Completion completion) override { completion(std::nullopt); }
    void closeReadWithError(std::optional<int>) override { reads->end(queue); }
    void closeWriteWithError(std::optional<int>) override {}
    std::optional<NWInterface> networkInterface() const override {
        if (!owner.boundInterface) return std::nullopt;
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(*owner.boundInterface, name)) return std::nullopt;
        return NWInterface{name, int(*owner.boundInterface), NWInterface::InterfaceType::other};
    }
    std::string sourceAppSigningIdentifier() const override { return owner.program; }

    void readDatagrams(std::function<void(std::optional<Datagrams>, std::optional<int>)> completion) override {
        reads->read(std::move(completion), queue);
    }
    // Each answer leaves from the server's own address and port.
    void writeDatagrams(Datagrams datagrams, Completion completion) override {
        for (const auto& [data, endpoint] : datagrams) {
            if (const auto socket = answerSocket(endpoint)) {
                ::sendto(socket->get(), data.data(), data.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&program.storage), program.length);
            }
        }
        if (completion) queue.async([completion] { completion(std::nullopt); });
    }

    // On the UDP loop's thread: the provider's reader may run here.
    void deliver(Datagrams datagrams) { reads->add(std::move(datagrams)); }
    void end() { reads->end(queue); }

    // The server a datagram of this flow was sent to, each datagram its own.
    // On the UDP loop's thread; the last server's text is kept, as a program
    // mostly asks one.
    NWEndpoint serverOf(const SocketEnds& sent) {
        if (sent.remoteAddress != lastServer || sent.remotePort != lastServerEndpoint.port) {
            lastServer = sent.remoteAddress;
            lastServerEndpoint = NWEndpoint::hostPort(addressText(sent.family, sent.remoteAddress.data()),
                                                         sent.remotePort);
        }
        return lastServerEndpoint;
    }

private:
    // The socket of the server's address that answers leave from. The last
    // one is remembered, as a program mostly asks one server; weakly, so that
    // flows never keep sockets open that the shared table let go.
    std::shared_ptr<const FileDescriptor> answerSocket(const NWEndpoint& server) {
        {
            std::lock_guard guard(answerLock);
            if (server == lastAnswerServer) {
                if (auto kept = lastAnswerSocket.lock()) return kept;
            }
        }
        const auto from = parsedAddress(server.host.text.substr(0, server.host.text.find('%')), server.port);
        if (!from || from->storage.ss_family != ends.family) return nullptr;
        auto socket = answerSockets->from(*from);
        std::lock_guard guard(answerLock);
        lastAnswerServer = server;
        lastAnswerSocket = socket;
        return socket;
    }

    const SocketAddress program;
    Bytes lastServer;
    NWEndpoint lastServerEndpoint;
    std::mutex answerLock;
    NWEndpoint lastAnswerServer;
    std::weak_ptr<const FileDescriptor> lastAnswerSocket;
    const DispatchQueue queue;
    const std::shared_ptr<AnswerSockets> answerSockets;
    const std::shared_ptr<UnreadDatagrams> reads;
};

// One redirected connection. Its socket is non-blocking and served by the
// TCP loop; every use of the descriptor happens under `lock` while the flow
// is not finished, and finishing hands it to the loop to close, so no call
// reaches a later descriptor of the same number.
class InterceptingDNSProxyHost::TCPFlow final : public NEAppProxyTCPFlow,
                                               public std::enable_shared_from_this<TCPFlow> {
public:
    TCPFlow(int fd, SocketEnds ends, uint32_t user, std::shared_ptr<TCPSlots> slots, DispatchQueue queue)
        : ends(std::move(ends)), user(user), fd(fd), slots(std::move(slots)), queue(std::move(queue)) {}
    ~TCPFlow() override { finish(); }

    const SocketEnds ends;
    const uint32_t user;
    Owner owner;

    void start() {
        std::weak_ptr<TCPFlow> weak = weak_from_this();
        {
            std::lock_guard guard(lock);
            key = tcpLoop().watch(fd, EPOLLIN | EPOLLRDHUP, [weak](uint32_t events) {
                if (auto self = weak.lock()) self->ready(events);
            });
        }
        queue.asyncAfter(TCPLimits::firstMessage, [weak] {
            auto self = weak.lock();
            if (self && !self->hasFirstMessage()) self->finish();
        });
        scheduleIdleCheck(tcpIdle);
    }

    void open(Completion completion) override { queue.async([completion] { completion(std::nullopt); }); }
    void closeReadWithError(std::optional<int>) override {
        {
            std::lock_guard guard(lock);
            providerClosedRead = true;
            if (!finished) ::shutdown(fd, SHUT_RD);
            updateEventsLocked();
        }
        reads.end(queue);
        finishIfDone();
    }
    void closeWriteWithError(std::optional<int>) override {
        {
            std::lock_guard guard(lock);
            providerClosedWrite = true;
            if (!finished && outbox.empty()) ::shutdown(fd, SHUT_WR);
        }
        finishIfDone();
    }
    std::optional<NWInterface> networkInterface() const override { return std::nullopt; }
    std::string sourceAppSigningIdentifier() const override { return owner.program; }
    NWEndpoint remoteEndpoint() const override {
        return NWEndpoint::hostPort(addressText(ends.family, ends.remoteAddress.data()), ends.remotePort);
    }
    void readData(std::function<void(std::optional<Bytes>, std::optional<int>)> completion) override {
        // Under the flow's lock, so no read of the loop's adds to what `held` counts.
        std::lock_guard guard(lock);
        const size_t held = reads.read(std::move(completion), queue);
        if (paused && held < TCPLimits::buffered) {
            paused = false;
            updateEventsLocked();
        }
    }
    // Completes once the bytes went to the program's socket, so a writer
    // that waits for it never holds more than one write here.
    void writeData(Bytes data, Completion completion) override {
        std::optional<int> refused;
        {
            std::lock_guard guard(lock);
            if (finished || providerClosedWrite) {
                refused = EPIPE;
            } else if (unsentLocked() + data.size() > TCPLimits::unsent) {
                refused = ENOBUFS;
            } else {
                outbox.push_back({std::move(data), 0, std::move(completion)});
                slots->noteHeld(unsentLocked());
                lastActive = uptime();
                flushLocked();
                updateEventsLocked();
                return;
            }
        }
        // A program that reads none of its answers loses its flow.
        if (*refused == ENOBUFS) finish();
        if (completion) queue.async([completion, refused] { completion(refused); });
    }

    // Closes the program's connection and gives its slot back; at most once.
    void finish() {
        std::vector<Completion> failed;
        {
            std::lock_guard guard(lock);
            if (finished) return;
            finished = true;
            for (auto& each : outbox) failed.push_back(std::move(each.completion));
            outbox.clear();
            if (key) {
                tcpLoop().close(key);
            } else {
                ::close(fd);
            }
        }
        slots->release(user);
        reads.end(queue);
        for (auto& completion : failed) {
            if (completion) queue.async([completion] { completion(EPIPE); });
        }
    }

private:
    struct Outgoing {
        Bytes data;
        size_t offset = 0;
        Completion completion;
    };

    // On the loop's thread.
    void ready(uint32_t events) {
        std::vector<Completion> sent;
        bool failed = false;
        {
            std::lock_guard guard(lock);
            if (finished) return;
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) failed = !flushLocked(&sent);
            if (!failed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) failed = !readLocked();
            if (!failed) updateEventsLocked();
        }
        for (auto& completion : sent) {
            if (completion) queue.async([completion] { completion(std::nullopt); });
        }
        if (failed) finish();
        finishIfDone();
    }

    // False when the connection failed.
    bool readLocked() {
        while (!clientEnded && !paused) {
            uint8_t buffer[16384];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return true;
            if (count < 0) return false;
            if (count == 0) {
                // The program may still wait for answers: its end closes
                // only the reading side, and its answers are sent on.
                clientEnded = true;
                reads.end(queue);
                return true;
            }
            lastActive = uptime();
            noteFirstMessage(buffer, size_t(count));
            const size_t held = reads.add(Bytes(buffer, buffer + count), queue);
            slots->noteHeld(held);
            paused = held >= TCPLimits::buffered;
        }
        return true;
    }

    // Sends what the outbox holds; the completions of what left go to
    // `sent` (or run on the queue). False when the connection failed.
    bool flushLocked(std::vector<Completion>* sent = nullptr) {
        while (!outbox.empty() && !finished) {
            auto& front = outbox.front();
            const ssize_t count =
                ::send(fd, front.data.data() + front.offset, front.data.size() - front.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return true;
            if (count < 0) return false;
            front.offset += size_t(count);
            if (front.offset < front.data.size()) continue;
            if (sent) {
                sent->push_back(std::move(front.completion));
            } else if (front.completion) {
                queue.async([completion = std::move(front.completion)] { completion(std::nullopt); });
            }
            outbox.pop_front();
        }
        if (outbox.empty() && providerClosedWrite && !finished) ::shutdown(fd, SHUT_WR);
        return true;
    }

    void updateEventsLocked() {
        if (finished || !key) return;
        uint32_t events = 0;
        if (!clientEnded && !paused && !providerClosedRead) events |= EPOLLIN | EPOLLRDHUP;
        if (!outbox.empty()) events |= EPOLLOUT;
        if (events == watched) return;
        watched = events;
        tcpLoop().change(key, events);
    }

    size_t unsentLocked() const {
        size_t total = 0;
        for (const auto& each : outbox) total += each.data.size() - each.offset;
        return total;
    }

    // The provider closed both ways and every answer left.
    void finishIfDone() {
        {
            std::lock_guard guard(lock);
            if (finished || !providerClosedRead || !providerClosedWrite || !outbox.empty()) return;
        }
        finish();
    }

    // Follows the first message's two length bytes until it is whole.
    void noteFirstMessage(const uint8_t* data, size_t count) {
        for (size_t index = 0; index < count && headSeen < 2; ++index) firstHead[headSeen++] = data[index];
        bytesSeen += count;
    }
    bool hasFirstMessage() const {
        std::lock_guard guard(lock);
        if (headSeen < 2) return false;
        return bytesSeen >= 2 + (size_t(firstHead[0]) << 8 | firstHead[1]);
    }

    void scheduleIdleCheck(double after) {
        std::weak_ptr<TCPFlow> weak = weak_from_this();
        queue.asyncAfter(after, [weak] {
            auto self = weak.lock();
            if (!self) return;
            double idle;
            {
                std::lock_guard guard(self->lock);
                if (self->finished) return;
                idle = uptime() - self->lastActive;
            }
            if (idle < tcpIdle) return self->scheduleIdleCheck(tcpIdle - idle);
            self->finish();
        });
    }

    const int fd;
    const std::shared_ptr<TCPSlots> slots;
    const DispatchQueue queue;
    PendingReads<Bytes> reads;

    mutable std::mutex lock;
    uint64_t key = 0;
    uint32_t watched = EPOLLIN | EPOLLRDHUP;
    std::deque<Outgoing> outbox;
    double lastActive = uptime();
    uint8_t firstHead[2] = {};
    size_t headSeen = 0;
    size_t bytesSeen = 0;
    bool paused = false;
    bool clientEnded = false;
    bool providerClosedRead = false;
    bool providerClosedWrite = false;
    bool finished = false;
};

std::shared_ptr<InterceptingDNSProxyHost> InterceptingDNSProxyHost::make(OwnerOf ownerOf, OwnerAtOnce ownerAtOnce) {
    return std::shared_ptr<InterceptingDNSProxyHost>(
        new InterceptingDNSProxyHost(std::move(ownerOf), std::move(ownerAtOnce)));
}

InterceptingDNSProxyHost::InterceptingDNSProxyHost(OwnerOf ownerOf, OwnerAtOnce ownerAtOnce)
    : ownerOf(std::move(ownerOf)), ownerAtOnce(std::move(ownerAtOnce)), tcpSlots(std::make_shared<TCPSlots>()),
      answerSockets(std::make_shared<AnswerSockets>()),
      unreadQueries(std::make_shared<UnreadQueries>(UnreadQueries::Bounds{UDPLimits::unreadPerFlow, UDPLimits::unreadInAll})) {}

InterceptingDNSProxyHost::~InterceptingDNSProxyHost() = default;

namespace {

NetfilterRules::DNSInterception interceptionFor(uint16_t udpPort, uint16_t tcpPort) {
    return {udpPort, tcpPort, dnsProxyExemptMark, dnsProxyRouteMark, InterceptingDNSProxyHost::routeTable};
}

// Where the UDP listener reads datagrams, a batch per system call. Left
// uninitialised, so only the pages datagrams reach are ever backed.
struct InterceptedBatch {
    static constexpr unsigned size = 16;
    static constexpr size_t datagramLimit = 65536;

    InterceptedBatch() : storage(std::make_unique_for_overwrite<uint8_t[]>(size * datagramLimit)) {}

    // Reads what is waiting, up to a batch: each datagram with both its ends.
    // None when nothing waits; `full` tells whether more may.
    std::vector<std::pair<Bytes, SocketEnds>> receive(int fd, int family, bool& full) {
        for (unsigned each = 0; each < size; ++each) {
            parts[each] = {storage.get() + each * datagramLimit, datagramLimit};
            headers[each] = {};
            headers[each].msg_hdr.msg_name = &from[each];
            headers[each].msg_hdr.msg_namelen = sizeof from[each];
            headers[each].msg_hdr.msg_iov = &parts[each];
            headers[each].msg_hdr.msg_iovlen = 1;
            headers[each].msg_hdr.msg_control = control[each];
            headers[each].msg_hdr.msg_controllen = sizeof control[each];
        }
        std::vector<std::pair<Bytes, SocketEnds>> got;
        const int count = ::recvmmsg(fd, headers, size, MSG_DONTWAIT, nullptr);
        full = count == int(size);
        for (int each = 0; each < count; ++each) {
            auto server = originalDestination(headers[each].msg_hdr, family);
            if (!server) continue;
            const uint8_t* start = storage.get() + size_t(each) * datagramLimit;
            got.emplace_back(Bytes(start, start + headers[each].msg_len),
                             SocketEnds{family, IPPROTO_UDP, addressBytes(from[each]), addressBytes(*server),
                                        portOf(from[each]), portOf(*server)});
        }
        return got;
    }

private:
    static std::optional<sockaddr_storage> originalDestination(msghdr& message, int family) {
        for (cmsghdr* each = CMSG_FIRSTHDR(&message); each; each = CMSG_NXTHDR(&message, each)) {
            const bool original =
                (family == AF_INET && each->cmsg_level == IPPROTO_IP && each->cmsg_type == IP_ORIGDSTADDR) ||
                (family == AF_INET6 && each->cmsg_level == IPPROTO_IPV6 && each->cmsg_type == IPV6_ORIGDSTADDR);
            if (!original) continue;
            sockaddr_storage server{};
            std::memcpy(&server, CMSG_DATA(each), std::min(sizeof server, size_t(each->cmsg_len - CMSG_LEN(0))));
            return server;
        }
        return std::nullopt;
    }

    std::unique_ptr<uint8_t[]> storage;
    iovec parts[size]{};
    mmsghdr headers[size]{};
    sockaddr_storage from[size]{};
    char control[size][256]{};
};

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
        auto batch = std::make_shared<InterceptedBatch>();
        made->udpKeys.push_back(udpLoop().watch(udp, EPOLLIN, [weak, udp, family, batch](uint32_t) {
            auto self = weak.lock();
            if (!self) return;
            for (bool full = true; full;) {
                auto got = batch->receive(udp, family, full);
                if (!got.empty()) self->received(std::move(got));
            }
        }));
        auto key = std::make_shared<std::atomic<uint64_t>>(0);
        *key = tcpLoop().watch(tcp, EPOLLIN, [weak, tcp, family, key](uint32_t) {
            if (auto self = weak.lock()) self->acceptWaiting(tcp, family, key);
        });
        made->tcpKeys.push_back(std::move(key));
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
    std::unordered_map<std::string, std::shared_ptr<UDPFlow>> ending;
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

// On the UDP loop's thread: each flow's datagrams of the batch go to it in one delivery.
void InterceptingDNSProxyHost::received(std::vector<std::pair<Bytes, SocketEnds>> batch) {
    std::vector<std::pair<std::shared_ptr<UDPFlow>, NEAppProxyUDPFlow::Datagrams>> byFlow;
    std::vector<std::pair<std::string, std::shared_ptr<UDPFlow>>> fresh;
    {
        std::lock_guard guard(lock);
        if (!provider) return;
        const double now = uptime();
        for (auto& [data, ends] : batch) {
            std::string key = flowKey(ends);
            auto found = udpFlows.find(key);
            if (found == udpFlows.end()) {
                if (udpFlows.size() >= udpFlowLimit) evictLongestIdleLocked();
                found = udpFlows.emplace(key, std::make_shared<UDPFlow>(ends, queue, answerSockets, unreadQueries)).first;
                fresh.emplace_back(std::move(key), found->second);
            }
            const auto& flow = found->second;
            flow->lastActive = now;
            auto into = std::find_if(byFlow.begin(), byFlow.end(), [&](const auto& one) { return one.first == flow; });
            if (into == byFlow.end()) into = byFlow.insert(byFlow.end(), {flow, {}});
            into->second.emplace_back(std::move(data), flow->serverOf(ends));
        }
    }
    for (auto& [flow, datagrams] : byFlow) flow->deliver(std::move(datagrams));
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    for (const auto& opened : fresh) {
        startUDP(opened.second);
        // After the flow's first query left, which need not wait for it.
        queue.asyncAfter(udpIdle, [weak, key = opened.first] {
            if (auto self = weak.lock()) self->endIdle(key);
        });
    }
}

// On the UDP loop's thread: a flow whose owner is known at once is offered
// here, any other once a worker found its owner.
void InterceptingDNSProxyHost::startUDP(const std::shared_ptr<UDPFlow>& flow) {
    if (ownerAtOnce) {
        if (auto owner = ownerAtOnce(flow->ends)) {
            flow->owner = std::move(*owner);
            return offer(flow);
        }
    }
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    DispatchQueue::global().async([weak, flow] {
        if (auto self = weak.lock()) self->handOver(flow, flow->ends);
    });
}

InterceptingDNSProxyHost::TCPCounts InterceptingDNSProxyHost::tcpCounts() const { return tcpSlots->current(); }

UnreadQueries::Counts InterceptingDNSProxyHost::udpUnread() const { return unreadQueries->counts(); }

// On the TCP loop's thread: takes every waiting connection.
void InterceptingDNSProxyHost::acceptWaiting(int listener, int family,
                                             const std::shared_ptr<std::atomic<uint64_t>>& key) {
    tcpSlots->noteWakeUp();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // The waiting connection stays ready: watching on would spin
            // until a descriptor is free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting(*key);
            return;
        }
        tcpSlots->noteAccepted();
        if (auto ends = redirectedEnds(fd, family)) {
            accepted(fd, std::move(*ends));
        } else {
            ::close(fd);
        }
    }
}

void InterceptingDNSProxyHost::pauseAccepting(uint64_t key) {
    if (!key) return;
    if (tcpSlots->noteShortage()) {
        log().error("dns interception: out of descriptors, accepting TCP again every %.0f s", TCPLimits::acceptBackOff);
    }
    tcpLoop().change(key, 0);
    // A listener closed meanwhile is no longer found: the change does nothing.
    tcpQueue.asyncAfter(TCPLimits::acceptBackOff, [key] { tcpLoop().change(key, EPOLLIN); });
}

// Counts the connection against its user's slots before anything of it is
// read; one beyond a cap is closed at once, so it holds no descriptor.
void InterceptingDNSProxyHost::accepted(int fd, SocketEnds ends) {
    const auto found = SocketSnapshot::find(ends);
    const uint32_t user = found ? found->uid : unknownUser;
    if (!tcpSlots->reserve(user)) {
        ::close(fd);
        return;
    }
    auto flow = std::make_shared<TCPFlow>(fd, std::move(ends), user, tcpSlots, tcpQueue);
    flow->start();
    std::weak_ptr<InterceptingDNSProxyHost> weak = weak_from_this();
    tcpOwners.async([weak, flow] {
        if (auto self = weak.lock()) self->handOver(flow, flow->ends);
    });
}

// Names the flow's program (a blocking look-up: on a worker) and offers it.
void InterceptingDNSProxyHost::handOver(std::shared_ptr<NEAppProxyFlow> flow, const SocketEnds& ends) {
    const Owner owner = ownerOf(ends);
    if (auto udp = std::dynamic_pointer_cast<UDPFlow>(flow)) udp->owner = owner;
    if (auto tcp = std::dynamic_pointer_cast<TCPFlow>(flow)) tcp->owner = owner;
    offer(flow);
}

// The flow's owner is set: the provider takes it, or it ends.
void InterceptingDNSProxyHost::offer(const std::shared_ptr<NEAppProxyFlow>& flow) {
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
