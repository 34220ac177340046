/*
 * Builds rtnetlink requests, sends them to the kernel and follows the answers. A request function
 * yields a finished buffer; `exchange` stamps it with a sequence number and the socket's port id,
 * sends it and feeds the datagrams that come back to a `Replies`, which picks out the answering
 * messages and tells when the answer is over. The dump functions and `lookupRoute` open a socket
 * for a single exchange and close it on return, so concurrent calls share just the sequence
 * counter. Failures travel as errno numbers.
 */
#include "Platform/Netlink/NetlinkSocket.h"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

namespace platform::netlink {
namespace {

// Large enough for any datagram the kernel sends on a route socket.
constexpr size_t receiveSize = 65536;
// Seconds that one read of a dump may block. The time starts anew with each datagram, so a long
// dump is not cut off while data keeps coming.
constexpr double dumpPatience = 2;

// `header` is copied as raw bytes, so it must be the fixed struct the kernel expects for `type`.
// libmnl raises nlmsg_len with each piece it puts, and the last resize trims the buffer to that:
// 16 bytes of netlink header and a 12-byte rtmsg give 28.
template <typename Header>
Bytes request(uint16_t type, uint16_t flags, const Header& header) {
    Bytes buffer(MNL_SOCKET_BUFFER_SIZE);
    auto* message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | flags;
    std::memcpy(mnl_nlmsg_put_extra_header(message, sizeof(Header)), &header, sizeof(Header));
    buffer.resize(message->nlmsg_len);
    return buffer;
}

// Gathers what `read` makes of each answering message; a message it gives none for is skipped.
// When the exchange fails, the records gathered so far are dropped, so a caller can't take part of
// a table for the whole.
template <typename Record>
std::optional<std::vector<Record>> dump(Bytes request, std::optional<Record> (*read)(const Message&), int* error) {
    auto socket = NetlinkSocket::open();
    int failure = socket ? 0 : errno;
    std::vector<Record> records;
    if (socket) {
        // The kernel ends every dump at once; a dump that stops without its
        // end fails instead of waiting for ever.
        socket->setReceiveTimeout(dumpPatience);
        failure = socket->exchange(std::move(request), [&](const Message& message) {
            if (auto record = read(message)) records.push_back(std::move(*record));
        });
    }
    // Written on success too, as 0.
    if (error) *error = failure;
    if (failure != 0) return std::nullopt;
    return records;
}

// The family follows from the size alone: 4 bytes mean IPv4, anything else IPv6. So a default
// route also needs a destination of 4 or 16 bytes here, although `putDestination` then sends none.
rtmsg routeHeader(size_t addressSize, int prefixLength) {
    rtmsg header{};
    header.rtm_family = addressSize == 4 ? AF_INET : AF_INET6;
    header.rtm_dst_len = uint8_t(prefixLength);
    return header;
}

// Appends attributes to a request built by `request`.
Bytes withAttributes(Bytes buffer, const std::function<void(nlmsghdr*)>& put) {
    const size_t header = buffer.size();
    // mnl_attr_put does not check for room, so the buffer first grows back to its full size.
    // nlmsg_len marks where the next attribute goes: after a 28-byte route request, a 4-byte
    // RTA_DST takes 8 bytes and the length becomes 36.
    buffer.resize(MNL_SOCKET_BUFFER_SIZE);
    // Taken after the resize, which may move the bytes.
    auto* message = reinterpret_cast<nlmsghdr*>(buffer.data());
    message->nlmsg_len = uint32_t(header);
    put(message);
    buffer.resize(message->nlmsg_len);
    return buffer;
}

// A default route carries no destination.
void putDestination(nlmsghdr* message, const RouteChange& route) {
    if (route.prefixLength > 0) mnl_attr_put(message, RTA_DST, route.destination.size(), route.destination.data());
}

}  // namespace

// When another thread takes a number first, the exchange fails, reloads `current` and the loop
// computes again, so two threads can't get the same one. 0 is not handed out: 2147483647 is
// followed by 1.
uint32_t nextSequence() {
    static std::atomic<uint32_t> counter{0};
    uint32_t current = counter.load();
    uint32_t next;
    do {
        next = current >= uint32_t(INT32_MAX) ? 1 : current + 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

std::optional<NetlinkSocket> NetlinkSocket::open(int protocol) {
    auto* socket = mnl_socket_open2(protocol, SOCK_CLOEXEC);
    if (!socket) return std::nullopt;
    // The kernel picks the port id, so several sockets of one process can live side by side. Group
    // mask 0 means no notifications until `join`.
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        // Closing may overwrite errno, and callers read the reason of the failed bind from it.
        const int error = errno;
        mnl_socket_close(socket);
        errno = error;
        return std::nullopt;
    }
    // Extended acknowledgements and strict checks only add detail; a kernel
    // without them still answers.
    int on = 1;
    mnl_socket_setsockopt(socket, NETLINK_GET_STRICT_CHK, &on, sizeof on);
    return NetlinkSocket(socket);
}

NetlinkSocket::NetlinkSocket(mnl_socket* socket) : socket(socket) {}

// The source is left with null, so its destructor closes nothing. It may be assigned to or
// destroyed, but not used for input or output.
NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept : socket(std::exchange(other.socket, nullptr)) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
    if (this != &other) {
        if (socket) mnl_socket_close(socket);
        socket = std::exchange(other.socket, nullptr);
    }
    return *this;
}

NetlinkSocket::~NetlinkSocket() {
    if (socket) mnl_socket_close(socket);
}

int NetlinkSocket::descriptor() const {
    return mnl_socket_get_fd(socket);
}

uint32_t NetlinkSocket::portID() const {
    return mnl_socket_get_portid(socket);
}

bool NetlinkSocket::join(unsigned group) {
    return mnl_socket_setsockopt(socket, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
}

bool NetlinkSocket::leave(unsigned group) {
    return mnl_socket_setsockopt(socket, NETLINK_DROP_MEMBERSHIP, &group, sizeof group) == 0;
}

// Splits the seconds for timeval: 1.5 becomes 1 second and 500000 microseconds.
void NetlinkSocket::setReceiveTimeout(double seconds) {
    const double whole = std::floor(seconds);
    timeval timeout{time_t(whole), suseconds_t((seconds - whole) * 1e6)};
    setsockopt(descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

Received NetlinkSocket::receive(std::span<uint8_t> buffer) {
    for (;;) {
        iovec part{buffer.data(), buffer.size()};
        sockaddr_nl sender{};
        // Built anew on each pass, since recvmsg overwrites the name length and the flags.
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // With MSG_TRUNC the call returns the datagram's real length even when it exceeds the
        // buffer. The length given back is therefore capped at the buffer's size, and the excess
        // shows up as `truncated`.
        const ssize_t length = recvmsg(descriptor(), &header, MSG_TRUNC);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return {0, errno, false};
        // Only the kernel speaks on a route socket; anything else is ignored.
        if (sender.nl_pid != 0) continue;
        const bool truncated = (header.msg_flags & MSG_TRUNC) != 0 || size_t(length) > buffer.size();
        return {std::min(size_t(length), buffer.size()), 0, truncated};
    }
}

int NetlinkSocket::exchange(Bytes request, const std::function<void(const Message&)>& each, int maxReads,
                            bool* interrupted) {
    if (request.size() < sizeof(nlmsghdr)) return EINVAL;
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    const uint32_t sequence = nextSequence();
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = portID();
    // NLM_F_DUMP is two bits, and both must be set. NLM_F_EXCL shares one of them, so a test for
    // any bit would take the request of `routeAddRequest` for a dump and wait for an NLMSG_DONE
    // that doesn't come.
    const bool isDump = (header->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (mnl_socket_sendto(socket, request.data(), request.size()) != ssize_t(request.size())) return errno ? errno : EIO;

    Replies replies(sequence, portID(), isDump);
    const auto answer = [&]() -> int {
        Bytes buffer(receiveSize);
        // Counts datagrams, not answers: notifications of joined groups use up reads as well.
        for (int read = 0; read < maxReads; ++read) {
            const auto received = receive(buffer);
            if (received.error != 0) return received.error;
            // Messages were lost with the cut end, perhaps the last one, so the answer can't be
            // completed.
            if (received.truncated) return EMSGSIZE;
            if (const auto outcome = replies.take(ByteSpan(buffer.data(), received.length), each)) return *outcome;
        }
        return ENODATA;
    }();
    if (interrupted) *interrupted = replies.interrupted();
    return answer;
}

Replies::Replies(uint32_t sequence, uint32_t portID, bool isDump)
    : sequence(sequence), portID(portID), isDump(isDump) {}

std::optional<int> Replies::take(ByteSpan datagram, const std::function<void(const Message&)>& each) {
    const auto split = splitMessages(datagram);
    for (const auto& message : split.messages) {
        if (message.sequence != sequence || message.portID != portID) continue;
        // Looked at before the end of the dump, because NLMSG_DONE may itself carry the flag.
        if ((message.flags & NLM_F_DUMP_INTR) != 0) wasInterrupted = true;
        if (message.type == NLMSG_DONE) return 0;
        if (const auto error = errorOf(message)) {
            // For a plain request an acknowledgement, error 0, is the whole answer. For a dump it
            // is not the end, so the walk goes on to NLMSG_DONE.
            if (*error != 0 || !isDump) return *error;
            continue;
        }
        if (message.type == NLMSG_NOOP || message.type == NLMSG_OVERRUN) continue;
        each(message);
        if (!isDump) return 0;
    }
    // Reached only when the answer did not end before the cut; an end that was read in full still
    // counts.
    if (split.cut) return EBADMSG;
    return std::nullopt;
}

Bytes linkDumpRequest() {
    return request(RTM_GETLINK, NLM_F_DUMP, ifinfomsg{});
}

Bytes addressDumpRequest(int family) {
    ifaddrmsg header{};
    header.ifa_family = uint8_t(family);
    return request(RTM_GETADDR, NLM_F_DUMP, header);
}

Bytes routeDumpRequest(int family) {
    rtmsg header{};
    header.rtm_family = uint8_t(family);
    return request(RTM_GETROUTE, NLM_F_DUMP, header);
}

// The prefix covers the whole address, 4 * 8 = 32 or 16 * 8 = 128 bits. No acknowledgement is
// asked for, since the route sent back already ends the exchange.
Bytes routeLookupRequest(ByteSpan address) {
    return withAttributes(request(RTM_GETROUTE, 0, routeHeader(address.size(), int(address.size() * 8))),
                          [&](nlmsghdr* message) { mnl_attr_put(message, RTA_DST, address.size(), address.data()); });
}

Bytes routeMatchRequest(ByteSpan address) {
    auto header = routeHeader(address.size(), int(address.size() * 8));
    header.rtm_flags = RTM_F_FIB_MATCH;
    return withAttributes(request(RTM_GETROUTE, 0, header),
                          [&](nlmsghdr* message) { mnl_attr_put(message, RTA_DST, address.size(), address.data()); });
}

Bytes ruleDumpRequest(int family) {
    fib_rule_hdr header{};
    header.family = uint8_t(family);
    return request(RTM_GETRULE, NLM_F_DUMP, header);
}

Bytes routeAddRequest(const RouteChange& route, ByteSpan gateway, int outputIndex) {
    auto header = routeHeader(route.destination.size(), route.prefixLength);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = route.protocol;
    header.rtm_scope = RT_SCOPE_UNIVERSE;
    header.rtm_type = RTN_UNICAST;
    // Without NLM_F_ACK the kernel would say nothing on success and `exchange` would wait for an
    // answer until its time-out. With NLM_F_EXCL an existing route gives EEXIST.
    return withAttributes(request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, header),
                          [&](nlmsghdr* message) {
                              putDestination(message, route);
                              if (!gateway.empty()) mnl_attr_put(message, RTA_GATEWAY, gateway.size(), gateway.data());
                              if (outputIndex != 0) mnl_attr_put_u32(message, RTA_OIF, uint32_t(outputIndex));
                          });
}

Bytes routeDeleteRequest(const RouteChange& route) {
    auto header = routeHeader(route.destination.size(), route.prefixLength);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = route.protocol;
    // Any scope: the protocol alone picks the route.
    header.rtm_scope = RT_SCOPE_NOWHERE;
    return withAttributes(request(RTM_DELROUTE, NLM_F_ACK, header),
                          [&](nlmsghdr* message) { putDestination(message, route); });
}

// The result of the exchange is dropped: a kernel error or a time-out just leaves `outputIndex`
// empty. `timeout` holds for each read, so the defaults allow about 20 * 0.2 = 4 seconds in all.
RouteLookup lookupRoute(ByteSpan address, double timeout, int maxReads) {
    auto socket = NetlinkSocket::open();
    if (!socket) return {std::nullopt, errno};
    socket->setReceiveTimeout(timeout);
    RouteLookup answer;
    socket->exchange(routeLookupRequest(address), [&](const Message& message) {
        // A route without RTA_OIF reads as index 0 and is no answer.
        if (const auto route = readRoute(message); route && route->outputIndex > 0) {
            answer.outputIndex = route->outputIndex;
        }
    }, maxReads);
    return answer;
}

std::optional<std::string> interfaceName(int index) {
    char name[IF_NAMESIZE] = {};
    // The sign is checked first, as a negative index would turn into a large unsigned one.
    if (index <= 0 || !if_indextoname(unsigned(index), name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::vector<LinkRecord>> dumpLinks(int* error) {
    return dump(linkDumpRequest(), readLink, error);
}

std::optional<std::vector<AddressRecord>> dumpAddresses(int family, int* error) {
    return dump(addressDumpRequest(family), readAddress, error);
}

std::optional<std::vector<RouteRecord>> dumpRoutes(int family, int* error) {
    return dump(routeDumpRequest(family), readRoute, error);
}

}  // namespace platform::netlink
