#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Netlink/NetlinkMessages.h"

struct mnl_socket;

namespace platform::netlink {

// Every route this system adds carries this protocol number, so it can find
// and remove its own routes and tell them from everyone else's.
inline constexpr uint8_t ownRouteProtocol = 245;

// The next sequence number of a request, shared by every socket of the
// process: 1 first, wrapping within the positive 32-bit range.
uint32_t nextSequence();

// What one read of a socket gave.
struct Received {
    size_t length = 0;       // bytes in the buffer
    int error = 0;           // errno of a failed read; 0 otherwise
    bool truncated = false;  // the datagram was longer than the buffer (MSG_TRUNC)
};

// Follows the answers to one request through the datagrams that carry them:
// the messages with the request's sequence number and port id, up to
// NLMSG_DONE for a dump, else the first one. Messages of other requests and
// notifications pass by.
class Replies {
public:
    Replies(uint32_t sequence, uint32_t portID, bool isDump);

    // Hands the answering messages of a datagram to `each`. None while more
    // are due; otherwise 0 when the answer is complete, or the error number
    // (the kernel's, or EBADMSG for a cut datagram).
    std::optional<int> take(ByteSpan datagram, const std::function<void(const Message&)>& each);

    // The kernel marked an answering message, its end included, as written
    // while the table changed (NLM_F_DUMP_INTR): the dump may be inconsistent.
    bool interrupted() const { return wasInterrupted; }

private:
    uint32_t sequence;
    uint32_t portID;
    bool isDump;
    bool wasInterrupted = false;
};

// A NETLINK_ROUTE socket (or one of another netlink protocol). Requests are
// answered by the messages whose sequence number and port id are the
// request's own; other traffic on the socket is passed over.
class NetlinkSocket {
public:
    // Opens and binds a socket; none with errno set when the kernel refuses.
    static std::optional<NetlinkSocket> open(int protocol = 0 /* NETLINK_ROUTE */);

    NetlinkSocket(NetlinkSocket&&) noexcept;
    NetlinkSocket& operator=(NetlinkSocket&&) noexcept;
    ~NetlinkSocket();

    int descriptor() const;
    uint32_t portID() const;

    // Joins a multicast group (RTNLGRP_*); false with errno set on failure.
    bool join(unsigned group);
    bool leave(unsigned group);
    // Bounds each blocking read; zero waits for ever.
    void setReceiveTimeout(double seconds);

    // Sends `request` (its sequence number and port id are filled in) and hands
    // every answering message to `each`, up to `maxReads` datagrams. A dump
    // ends at NLMSG_DONE; any other request at its first answering message.
    // Answers 0 when the exchange completed, else the error number: the
    // kernel's NLMSG_ERROR, a failed or cut read, EAGAIN on a time-out, or
    // ENODATA when the reads ran out before the end. `interrupted`, when
    // given, tells whether the kernel marked the dump as inconsistent.
    int exchange(Bytes request, const std::function<void(const Message&)>& each, int maxReads = 1 << 20,
                 bool* interrupted = nullptr);

    // One blocking read of a datagram into `buffer`.
    Received receive(std::span<uint8_t> buffer);

private:
    explicit NetlinkSocket(mnl_socket* socket);
    mnl_socket* socket = nullptr;
};

// Requests, ready for `exchange`.
Bytes linkDumpRequest();
Bytes addressDumpRequest(int family);
Bytes routeDumpRequest(int family);
// The kernel's own route choice for one address (4 or 16 bytes), through its
// policy rules, as a packet without a mark would get it.
Bytes routeLookupRequest(ByteSpan address);
Bytes ruleDumpRequest(int family);

// One route of the main table, by destination (4 or 16 bytes, the bits past
// the prefix clear) and prefix length, marked with the route protocol
// `protocol`. Both ask for an acknowledgement.
struct RouteChange {
    ByteSpan destination;
    int prefixLength = 0;
    uint8_t protocol = 0;
};
// Unicast, added only when no such route exists (NLM_F_EXCL); through
// `gateway` (empty for none) and, when `outputIndex` is not 0, that interface.
Bytes routeAddRequest(const RouteChange& route, ByteSpan gateway, int outputIndex);
// The kernel removes only a route of the given protocol.
Bytes routeDeleteRequest(const RouteChange& route);
// The table entry that the kernel's route to one address (4 or 16 bytes)
// comes from, through its policy rules, as a packet without a mark would get
// it (RTM_F_FIB_MATCH): the entry's own prefix and protocol.
Bytes routeMatchRequest(ByteSpan address);

// The kernel's answer to `routeLookupRequest`, waiting at most `timeout`
// for each of up to `maxReads` reads.
struct RouteLookup {
    std::optional<int> outputIndex;  // none: no route, or no answer in time
    int openError = 0;               // errno when no socket could be opened
};
RouteLookup lookupRoute(ByteSpan address, double timeout = 0.2, int maxReads = 20);
// The name of an interface index; none for an index without an interface.
std::optional<std::string> interfaceName(int index);

// Dumps that gather their records; none with the error number when the dump
// failed or ended without NLMSG_DONE.
std::optional<std::vector<LinkRecord>> dumpLinks(int* error = nullptr);
std::optional<std::vector<AddressRecord>> dumpAddresses(int family, int* error = nullptr);
std::optional<std::vector<RouteRecord>> dumpRoutes(int family, int* error = nullptr);

}  // namespace platform::netlink
