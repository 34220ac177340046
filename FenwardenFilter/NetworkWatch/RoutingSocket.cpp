/*
 * Turns the kernel's netlink notices about links, addresses and routes into `RoutingSocket`
 * messages and hands them to the listeners on one thread. The first `listen` starts that thread,
 * which opens the reader, reads until an error, then pauses and opens it again. Wherever notices
 * may have been missed, listeners get a message with `lost` set, so they know their picture may be
 * out of date. `routeFlags` also serves the route dump in `RouteProbe`, so both describe a route
 * in the same flags.
 */
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <cerrno>
#include <optional>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "Platform/Dispatch/ClockAlarm.h"

namespace fenwarden {
namespace {

using platform::netlink::NetlinkSocket;
using platform::netlink::Received;

// A datagram larger than this arrives cut and leads to a `lost` notice.
constexpr size_t bufferSize = 8192;
constexpr std::array<unsigned, 5> groups{RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                         RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE};

// Waits on the netlink socket and an eventfd together, so another thread can end a blocked read.
// Nothing reads the eventfd back, so one `interrupt` makes all later reads return ECANCELED too.
class SystemReader final : public RoutingSocket::Reader {
public:
    SystemReader() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SystemReader() override {
        if (wake >= 0) ::close(wake);
    }

    int open() override {
        auto opened = NetlinkSocket::open();
        if (!opened) return errno;
        for (const unsigned group : groups) {
            if (!opened->join(group)) return errno;
        }
        // Stored only after every group is joined; on an earlier return the local socket closes
        // itself, and its error has already been taken.
        socket = std::move(opened);
        return 0;
    }

    // Needs a successful `open` first.
    Received read(std::span<uint8_t> buffer) override {
        std::array<pollfd, 2> waits{pollfd{socket->descriptor(), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        for (;;) {
            if (poll(waits.data(), waits.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return {0, errno, false};
            }
            // Checked before the socket, so stopping wins over waiting data.
            if (waits[1].revents != 0) return {0, ECANCELED, false};
            return socket->receive(buffer);
        }
    }

    void close() override { socket.reset(); }

    void interrupt() override {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

private:
    std::optional<NetlinkSocket> socket;
    const int wake;
};

// A replaced route arrives as RTM_NEWROUTE with NLM_F_REPLACE and is told apart from an added one.
// Types that give none are dropped by `messagesOf`.
std::optional<int32_t> messageType(const platform::netlink::Message& message) {
    switch (message.type) {
    case RTM_NEWROUTE:
        return (message.flags & NLM_F_REPLACE) != 0 ? RoutingSocket::routeChanged : RoutingSocket::routeAdded;
    case RTM_DELROUTE: return RoutingSocket::routeDeleted;
    case RTM_NEWADDR: return RoutingSocket::addressAdded;
    case RTM_DELADDR: return RoutingSocket::addressDeleted;
    case RTM_NEWLINK:
    case RTM_DELLINK: return RoutingSocket::linkChanged;
    default: return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<RoutingSocket::Reader> RoutingSocket::Reader::system() {
    return std::make_unique<SystemReader>();
}

RoutingSocket::RoutingSocket(std::unique_ptr<Reader> reader, platform::Logger log)
    : reader(std::move(reader)), log(std::move(log)) {}

// Cancelling ends the pause between two cycles and the interrupt ends a blocked read, so both are
// needed before the join. The join comes before the members the thread uses are destroyed.
RoutingSocket::~RoutingSocket() {
    stopping.cancel();
    reader->interrupt();
    if (thread.joinable()) thread.join();
}

RoutingSocket& RoutingSocket::shared() {
    // Never freed: its thread reads for the life of the process.
    static auto* const socket = new RoutingSocket(Reader::system(), FilterLog::main());
    return *socket;
}

void RoutingSocket::listen(Listener listener) {
    bool wasReading = false;
    {
        std::lock_guard hold(lock);
        listeners.push_back(std::move(listener));
        // Only the caller that finds `reading` false starts the thread. Its listener is already in
        // the list by then, so it misses none of the messages read.
        wasReading = std::exchange(reading, true);
    }
    if (wasReading) return;
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "routing socket");
        run();
    });
}

int32_t RoutingSocket::routeFlags(const platform::netlink::RouteRecord& route) {
    int32_t flags = 0;
    if (route.hasGateway) flags |= gatewayFlag;
    const int fullLength = route.family == AF_INET ? 32 : 128;
    if (route.destinationLength == fullLength) flags |= hostFlag;
    // RTPROT_BOOT is what `ip route add` writes when no protocol is given, so routes added by hand
    // count as static, unlike those from the kernel or DHCP.
    if (route.protocol == RTPROT_BOOT || route.protocol == RTPROT_STATIC) flags |= staticFlag;
    if (route.protocol == platform::netlink::ownRouteProtocol) flags |= RouteProbe::steeringFlag;
    if ((route.flags & RTM_F_CLONED) != 0) flags |= clonedFlag;
    return flags;
}

// One datagram may carry several messages; their order is kept.
std::vector<RoutingSocket::Message> RoutingSocket::messagesOf(platform::ByteSpan datagram) {
    std::vector<Message> messages;
    for (const auto& each : platform::netlink::splitMessages(datagram).messages) {
        const auto type = messageType(each);
        if (!type) continue;
        Message message;
        message.type = *type;
        if (const auto route = platform::netlink::readRoute(each)) message.flags = routeFlags(*route);
        messages.push_back(message);
    }
    return messages;
}

void RoutingSocket::run() {
    while (!stopping.isCancelled()) {
        readCycle();
        if (stopping.isCancelled()) return;
        // The pause counts from the loss, so listeners that take their time
        // with the notice do not stretch it.
        platform::ClockAlarm reopen(reopenDelay);
        // Also sent when opening failed, since changes go unnoticed until the next successful
        // open.
        deliverLost();
        if (!reopen.wait(stopping)) return;
    }
}

void RoutingSocket::readCycle() {
    if (const int error = reader->open(); error != 0) {
        log.error("routing socket: %d", error);
        return;
    }
    std::vector<uint8_t> buffer(bufferSize);
    int lastError = 0;
    for (;;) {
        const auto received = reader->read(buffer);
        if (received.error == EINTR) continue;
        // The socket's receive buffer overflowed and the kernel dropped notices. The socket still
        // works, so reading goes on after telling the listeners.
        if (received.error == ENOBUFS) {
            deliverLost();
            continue;
        }
        if (received.error != 0 || received.length == 0) {
            lastError = received.error;
            break;
        }
        for (const auto& message : messagesOf(platform::ByteSpan(buffer.data(), received.length))) {
            deliver(message);
        }
        // The kernel cut a datagram that did not fit: its rest is lost.
        if (received.truncated) deliverLost();
    }
    reader->close();
    // Ending because of the destructor is expected and not logged.
    if (!stopping.isCancelled()) log.error("routing socket read: %d", lastError);
}

void RoutingSocket::deliverLost() {
    Message notice;
    notice.lost = true;
    deliver(notice);
}

// Calls a copy of the list without the lock, so a listener may itself call `listen` without
// deadlock; one added meanwhile starts with the next message. Listeners run on the reading thread,
// and a slow one delays the next read.
void RoutingSocket::deliver(const Message& message) {
    std::vector<Listener> current;
    {
        std::lock_guard hold(lock);
        current = listeners;
    }
    for (const auto& listener : current) listener(message);
}

}  // namespace fenwarden
