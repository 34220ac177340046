#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform {

class Process;

// One socket or tunnel device that a process holds.
struct SocketRecord {
    enum class Kind {
        internet,  // a TCP or UDP socket of either family
        tunnel,    // a tun device (its interface, when attached) or /dev/ppp
    };

    Kind kind = Kind::internet;
    int family = 0;    // AF_INET or AF_INET6
    int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    Bytes localAddress;   // 4 or 16 bytes, network order
    Bytes remoteAddress;  // 4 or 16 bytes, network order
    uint16_t localPort = 0;   // host order
    uint16_t remotePort = 0;  // host order
    uint8_t tcpState = 0;     // the kernel's state (TCP_ESTABLISHED …); UDP sockets have one too
    std::optional<std::string> tunnelInterface;

    bool operator==(const SocketRecord&) const = default;
};

// Both ends of one flow, as a packet leaving this machine names them.
struct SocketEnds {
    int family = 0;    // AF_INET or AF_INET6
    int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    Bytes localAddress;   // 4 or 16 bytes, network order
    Bytes remoteAddress;  // 4 or 16 bytes, network order
    uint16_t localPort = 0;   // host order
    uint16_t remotePort = 0;  // host order

    bool operator==(const SocketEnds&) const = default;
};

// One reading of the kernel's Internet sockets (TCP and UDP of both
// families, through sock_diag), joined to processes by the inodes of their
// "socket:[…]" descriptors. A walk over many processes takes one snapshot;
// sockets opened after it are not seen. Only the sockets of this network
// namespace are listed.
class SocketSnapshot {
public:
    // Empty (no sockets) when sock_diag cannot be asked.
    static SocketSnapshot take();

    // The process's Internet sockets and tunnel devices, by ascending
    // descriptor number.
    std::vector<SocketRecord> socketsOf(const Process& process) const;

    const SocketRecord* byInode(uint64_t inode) const;
    size_t size() const { return sockets.size(); }

    // The inode of the one socket these ends belong to, asked of sock_diag
    // without a dump; empty when there is none (or it has no inode any more).
    // The kernel finds a UDP socket as the receiver of a datagram from the
    // remote end, so an unconnected one is found too.
    static std::optional<uint64_t> inodeOf(const SocketEnds& ends);
    // The same look-up, with the socket's owner and the interface it is bound to.
    struct Found {
        uint64_t inode = 0;
        uint32_t uid = 0;
        uint32_t boundInterface = 0;  // an index; 0 when unbound
    };
    static std::optional<Found> find(const SocketEnds& ends);

    // The inode named by a descriptor link "socket:[123]".
    static std::optional<uint64_t> socketInode(const std::string& link);
    // The interface of a tun descriptor's "fdinfo" text ("iff:\ttun0").
    static std::optional<std::string> tunnelInterface(const std::string& descriptorInfo);

    // What one received buffer of a sock_diag answer to request `sequence`
    // from socket `port` gave: more to come, the answer's end, or a failure
    // (an error message, a message cut short, another request's message).
    enum class Reading { more, done, failed };
    // The sockets of a dump's buffer, added to `sockets` as sockets of `protocol`.
    static Reading readDump(ByteSpan buffer, uint32_t sequence, uint32_t port, int protocol,
                            std::unordered_map<uint64_t, SocketRecord>& sockets);
    // The first socket of a one-socket answer's buffer, into `found`.
    static Reading readFound(ByteSpan buffer, uint32_t sequence, uint32_t port, Found& found);

private:
    static Found ask(const SocketEnds& ends, uint32_t interface);

    std::unordered_map<uint64_t, SocketRecord> sockets;
};

}  // namespace platform
