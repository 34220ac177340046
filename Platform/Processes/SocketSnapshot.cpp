/*
 * Asks the kernel over sock_diag netlink which Internet sockets exist and ties them to processes
 * by socket inode. A snapshot dumps TCP and UDP of both families into one map, over a netlink
 * socket opened for that purpose; a question about a single flow uses a socket kept for the
 * calling thread. Both build the request in a buffer, receive the reply into the same buffer and
 * have its message lengths checked before libmnl walks it. To list a process's sockets, its
 * descriptor links are looked up in the map, and tunnel devices are recognised by their path.
 */
#include "Platform/Processes/SocketSnapshot.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Processes/Process.h"
#include "Platform/Support/ForkGeneration.h"

namespace platform {

namespace {

constexpr std::string_view tunDevice = "/dev/net/tun";
constexpr std::string_view pppDevice = "/dev/ppp";

// An IPv4 address fills the first of the four words alone. The bytes are copied as they stand,
// which keeps network order.
Bytes addressBytes(int family, const __be32 (&words)[4]) {
    const size_t length = family == AF_INET ? 4 : 16;
    Bytes bytes(length);
    std::memcpy(bytes.data(), words, length);
    return bytes;
}

struct DumpContext {
    std::unordered_map<uint64_t, SocketRecord>* sockets;
    int protocol;
};

// libmnl calls this for each socket message of a dump, and MNL_CB_OK lets it go on to the next. A
// message too short to hold a socket, or one of another family, is passed over without failing the
// dump.
int takeMessage(const nlmsghdr* message, void* data) {
    auto* context = static_cast<DumpContext*>(data);
    if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_OK;
    const auto* socket = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
    if (socket->idiag_family != AF_INET && socket->idiag_family != AF_INET6) return MNL_CB_OK;
    SocketRecord record;
    record.family = socket->idiag_family;
    record.protocol = context->protocol;
    record.localAddress = addressBytes(record.family, socket->id.idiag_src);
    record.remoteAddress = addressBytes(record.family, socket->id.idiag_dst);
    record.localPort = ntohs(socket->id.idiag_sport);
    record.remotePort = ntohs(socket->id.idiag_dport);
    record.tcpState = socket->idiag_state;
    // Inode 0 belongs to sockets no file refers to any more, such as TCP ones in TIME_WAIT. No
    // descriptor could lead to them, and they would all overwrite each other under one key.
    if (socket->idiag_inode != 0) (*context->sockets)[socket->idiag_inode] = std::move(record);
    return MNL_CB_OK;
}

// A sock_diag request of one family and protocol; the caller fills its socket id.
inet_diag_req_v2* putRequest(std::vector<char>& buffer, uint16_t flags, uint8_t family, uint8_t protocol) {
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->nlmsg_flags = flags;
    static unsigned sequence = 0;
    // The counter is shared by all threads, hence the atomic step. The number lets libmnl tell the
    // reply to this request from one to an earlier request.
    request->nlmsg_seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
    auto* query = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
    query->sdiag_family = family;
    query->sdiag_protocol = protocol;
    // With every state bit set, a dump leaves out no socket because of its state, so listening
    // ones are listed too.
    query->idiag_states = ~0u;
    return query;
}

// Stops libmnl at the first usable message, which `readReply` reports as done. When there is none,
// the caller's `Found` keeps its inode of 0.
int takeFound(const nlmsghdr* message, void* data) {
    if (mnl_nlmsg_get_payload_len(message) < sizeof(inet_diag_msg)) return MNL_CB_OK;
    const auto* socket = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(message));
    *static_cast<SocketSnapshot::Found*>(data) = {socket->idiag_inode, socket->idiag_uid, socket->id.idiag_if};
    return MNL_CB_STOP;
}

// Whether the buffer is whole messages. libmnl stops quietly at a message
// cut short, and takes a length of 2^31 or more for a fitting one, walking
// far past the buffer.
bool wholeMessages(ByteSpan buffer) {
    size_t at = 0;
    while (at < buffer.size()) {
        if (buffer.size() - at < sizeof(nlmsghdr)) return false;
        nlmsghdr header;
        // Copied out because the span promises no alignment for a header.
        std::memcpy(&header, buffer.data() + at, sizeof header);
        // A length below the header's own size is refused, as 0 would keep `at` in place for ever.
        // The upper bound is the room left: with 20 bytes to go, a message claiming 24 has been
        // cut short.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > buffer.size() - at) return false;
        // Messages start at multiples of 4, so one of 18 bytes moves on by 20. The last may lack
        // its padding; `at` then passes the end and the loop stops.
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return true;
}

SocketSnapshot::Reading readReply(ByteSpan buffer, uint32_t sequence, uint32_t port, mnl_cb_t take, void* context) {
    if (!wholeMessages(buffer)) {
        errno = EPROTO;
        return SocketSnapshot::Reading::failed;
    }
    // For an error message from the kernel libmnl sets errno to the code it carries, which `ask`
    // relies on to recognise ENOENT.
    const int result = mnl_cb_run(buffer.data(), buffer.size(), sequence, port, take, context);
    if (result == MNL_CB_STOP) return SocketSnapshot::Reading::done;
    if (result == MNL_CB_ERROR) return SocketSnapshot::Reading::failed;
    return SocketSnapshot::Reading::more;
}

// Sends the request in `buffer` and reads the answer with `read` until the
// kernel ends it (a dump) or after its first part (one socket).
template <typename Read>
bool exchange(mnl_socket* netlink, std::vector<char>& buffer, bool untilDone, Read read) {
    auto* request = reinterpret_cast<nlmsghdr*>(buffer.data());
    // Kept before receiving, since the replies overwrite the request in the same buffer.
    const unsigned sent = request->nlmsg_seq;
    if (mnl_socket_sendto(netlink, request, request->nlmsg_len) < 0) return false;
    const unsigned port = mnl_socket_get_portid(netlink);
    while (true) {
        const ssize_t got = mnl_socket_recvfrom(netlink, buffer.data(), buffer.size());
        // libmnl also reports a datagram larger than the buffer as an error, so a truncated one is
        // not parsed.
        if (got <= 0) return false;
        const auto reading = read(ByteSpan(reinterpret_cast<const uint8_t*>(buffer.data()), size_t(got)), sent, port);
        if (reading == SocketSnapshot::Reading::done) return true;
        if (reading == SocketSnapshot::Reading::failed) return false;
        // A one-socket answer has no end marker to wait for; another receive could block.
        if (!untilDone) return true;
    }
}

// Adds every socket of one family and protocol; false when the dump failed.
bool dump(mnl_socket* netlink, uint8_t family, uint8_t protocol, std::unordered_map<uint64_t, SocketRecord>& sockets) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
    putRequest(buffer, NLM_F_REQUEST | NLM_F_DUMP, family, protocol);
    return exchange(netlink, buffer, true, [&](ByteSpan reply, uint32_t sequence, uint32_t port) {
        return SocketSnapshot::readDump(reply, sequence, port, protocol, sockets);
    });
}

void putAddress(__be32 (&words)[4], const Bytes& address) {
    // A 4-byte address leaves the other three words at the zeros libmnl put there with the header.
    std::memcpy(words, address.data(), std::min(address.size(), sizeof words));
}

mnl_socket* openDiagnostics() {
    mnl_socket* netlink = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    // MNL_SOCKET_AUTOPID lets the kernel choose the port, so several of these sockets can be open
    // in one process.
    if (netlink && mnl_socket_bind(netlink, 0, MNL_SOCKET_AUTOPID) != 0) {
        mnl_socket_close(netlink);
        return nullptr;
    }
    return netlink;
}

// The calling thread's sock_diag socket for one-socket questions, and the
// room for them, kept: opening one costs more than the question. It answers
// for the network namespace the thread was in when it first asked; a child
// forked meanwhile opens its own rather than read its parent's answers.
class ThreadDiagnostics {
public:
    ~ThreadDiagnostics() { discard(); }
    mnl_socket* get() {
        const unsigned generation = forkGeneration();
        // Closing the inherited descriptor in a forked child leaves the parent's own open.
        if (netlink && opened != generation) discard();
        if (!netlink) {
            // A failed open leaves null, so the next question tries again.
            netlink = openDiagnostics();
            opened = generation;
        }
        return netlink;
    }
    std::vector<char>& room() { return buffer; }
    // After an exchange that may have left an answer unread, which would
    // otherwise meet the next question.
    void discard() {
        if (netlink) mnl_socket_close(netlink);
        netlink = nullptr;
    }

private:
    mnl_socket* netlink = nullptr;
    unsigned opened = 0;  // the fork generation it was opened in
    std::vector<char> buffer = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
};

// One per thread, so questions need no lock and no thread can receive another's answer. The socket
// is closed when the thread ends.
thread_local ThreadDiagnostics threadDiagnostics;

// The result type must have an empty value, returned when no socket can be opened. The result must
// not refer to the socket, which is closed before it is returned.
template <typename Use>
auto withNetlink(Use use) -> decltype(use(nullptr)) {
    mnl_socket* netlink = openDiagnostics();
    if (!netlink) return {};
    auto result = use(netlink);
    mnl_socket_close(netlink);
    return result;
}

}  // namespace

SocketSnapshot SocketSnapshot::take() {
    SocketSnapshot snapshot;
    snapshot.sockets = withNetlink([](mnl_socket* netlink) {
        std::unordered_map<uint64_t, SocketRecord> sockets;
        // A netlink socket runs one dump at a time, so the four follow one another, each read
        // before the next is asked.
        for (uint8_t protocol : {uint8_t(IPPROTO_TCP), uint8_t(IPPROTO_UDP)})
            for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) dump(netlink, family, protocol, sockets);
        return sockets;
    });
    return snapshot;
}

std::optional<uint64_t> SocketSnapshot::inodeOf(const SocketEnds& ends) {
    const auto found = find(ends);
    if (!found) return std::nullopt;
    return found->inode;
}

std::optional<SocketSnapshot::Found> SocketSnapshot::find(const SocketEnds& ends) {
    // The length for an unknown family does not matter, as the check below refuses that family
    // anyway. An IPv4 flow with a 16-byte address is refused there too.
    const size_t length = ends.family == AF_INET ? 4 : 16;
    if ((ends.family != AF_INET && ends.family != AF_INET6) ||
        (ends.protocol != IPPROTO_TCP && ends.protocol != IPPROTO_UDP) || ends.localAddress.size() != length ||
        ends.remoteAddress.size() != length) {
        return std::nullopt;
    }
    // A socket bound to an interface is found only when asked with that
    // interface: the unbound question first, then, only when it found
    // nothing, each interface in turn.
    Found found = ask(ends, 0);
    // Inode 0 stands for "nothing found" as well as for a socket that has lost its inode; both
    // lead on to the interfaces.
    if (found.inode != 0) return found;
    std::vector<uint32_t> interfaces;
    if (struct if_nameindex* names = if_nameindex()) {
        // The list ends with an entry of index 0. The indexes are copied so that it can be freed
        // before the questions begin.
        for (auto* each = names; each->if_index != 0; ++each) interfaces.push_back(each->if_index);
        if_freenameindex(names);
    }
    for (uint32_t interface : interfaces) {
        found = ask(ends, interface);
        if (found.inode != 0) return found;
    }
    return std::nullopt;
}

SocketSnapshot::Found SocketSnapshot::ask(const SocketEnds& ends, uint32_t interface) {
    mnl_socket* netlink = threadDiagnostics.get();
    if (!netlink) return {};
    auto& buffer = threadDiagnostics.room();
    auto* query = putRequest(buffer, NLM_F_REQUEST, uint8_t(ends.family), uint8_t(ends.protocol));
    // TCP is looked up by its own ends; UDP as the receiver of a datagram
    // from the remote end.
    const bool tcp = ends.protocol == IPPROTO_TCP;
    // With local port 5000 and remote port 53, TCP is asked with source 5000 and destination 53,
    // UDP with source 53 and destination 5000. Addresses and ports have to be swapped together.
    putAddress(query->id.idiag_src, tcp ? ends.localAddress : ends.remoteAddress);
    putAddress(query->id.idiag_dst, tcp ? ends.remoteAddress : ends.localAddress);
    query->id.idiag_sport = htons(tcp ? ends.localPort : ends.remotePort);
    query->id.idiag_dport = htons(tcp ? ends.remotePort : ends.localPort);
    query->id.idiag_if = interface;
    // Without a cookie the kernel matches by the ends alone; a cookie would demand one particular
    // socket.
    query->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    Found answer;
    const bool answered = exchange(netlink, buffer, false, [&](ByteSpan reply, uint32_t sequence, uint32_t port) {
        return readFound(reply, sequence, port, answer);
    });
    if (answered) return answer;
    // The kernel's "no such socket" was read whole; anything else may not have been.
    if (errno != ENOENT) threadDiagnostics.discard();
    return {};
}

SocketSnapshot::Reading SocketSnapshot::readDump(ByteSpan buffer, uint32_t sequence, uint32_t port, int protocol,
                                                 std::unordered_map<uint64_t, SocketRecord>& sockets) {
    // inet_diag_msg has no protocol field, so the protocol that was asked for travels to the
    // callback in the context.
    DumpContext context{&sockets, protocol};
    return readReply(buffer, sequence, port, takeMessage, &context);
}

SocketSnapshot::Reading SocketSnapshot::readFound(ByteSpan buffer, uint32_t sequence, uint32_t port, Found& found) {
    return readReply(buffer, sequence, port, takeFound, &found);
}

// The pointer leads into this snapshot's map and must not outlive it. Null means the inode was not
// in the dumps, as with a Unix socket.
const SocketRecord* SocketSnapshot::byInode(uint64_t inode) const {
    const auto found = sockets.find(inode);
    return found == sockets.end() ? nullptr : &found->second;
}

std::optional<uint64_t> SocketSnapshot::socketInode(const std::string& link) {
    constexpr std::string_view prefix = "socket:[";
    // The prefix does not end in "]", so a link passing both tests has at least 9 characters and
    // `end` cannot lie before `start`.
    if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
    uint64_t inode = 0;
    const char* start = link.data() + prefix.size();
    const char* end = link.data() + link.size() - 1;
    const auto [stop, error] = std::from_chars(start, end, inode);
    // "socket:[123]" gives 123. Empty brackets, a stray character among the digits and a number
    // beyond 64 bits all give nothing.
    if (error != std::errc() || stop != end || start == end) return std::nullopt;
    return inode;
}

std::optional<std::string> SocketSnapshot::tunnelInterface(const std::string& descriptorInfo) {
    size_t at = 0;
    while (at < descriptorInfo.size()) {
        const auto end = std::min(descriptorInfo.find('\n', at), descriptorInfo.size());
        std::string_view line(descriptorInfo.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("iff:")) continue;
        line.remove_prefix(4);
        const auto start = line.find_first_not_of(" \t");
        // A label followed by blanks alone names no interface; "iff:\ttun0" gives "tun0".
        if (start == std::string_view::npos) return std::nullopt;
        return std::string(line.substr(start));
    }
    return std::nullopt;
}

std::vector<SocketRecord> SocketSnapshot::socketsOf(const Process& process) const {
    std::vector<SocketRecord> records;
    for (const auto& [descriptor, link] : process.descriptorLinks()) {
        if (const auto inode = socketInode(link)) {
            // Sockets missing from the snapshot are skipped. One held through two descriptors is
            // listed twice, once for each.
            if (const auto* record = byInode(*inode)) records.push_back(*record);
        } else if (link == tunDevice || link == pppDevice) {
            SocketRecord tunnel;
            tunnel.kind = SocketRecord::Kind::tunnel;
            if (link == tunDevice) {
                const auto info = process.descriptorInfo(descriptor);
                // When the text cannot be read or names no interface, the tunnel is still listed,
                // without a name.
                if (info) tunnel.tunnelInterface = tunnelInterface(*info);
            }
            records.push_back(std::move(tunnel));
        }
    }
    return records;
}

}  // namespace platform
