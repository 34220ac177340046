// The exact sock_diag lookup of one flow's socket, against the kernel, in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Processes/SocketSnapshot.h"
#include "Support/NetworkNamespace.h"

using platform::Bytes;
using platform::SocketEnds;
using platform::SocketSnapshot;

namespace {

// The inode number that fstat gives for a socket is the one sock_diag reports, which makes it an
// expected value obtained without the lookup under test.
uint64_t inodeOf(int fd) {
    struct stat status {};
    fstat(fd, &status);
    return status.st_ino;
}

// One end of a socket as the kernel names it.
struct End {
    // Raw address bytes in network order, 4 for IPv4 and 16 for IPv6; the port beside them is in
    // host order.
    Bytes address;
    uint16_t port = 0;
};

// Reads the socket's own end or its peer's. A family other than AF_INET is read as IPv6. The
// results of the calls are not checked, so a socket without a peer would give the zeroed storage:
// 16 zero bytes and port 0.
End endOf(int fd, bool local) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (local) getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    else getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        return {Bytes(bytes, bytes + 4), ntohs(in->sin_port)};
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return {Bytes(bytes, bytes + 16), ntohs(in6->sin6_port)};
}

// Fills the address for either family and sets `length` to the size of that family's structure,
// which is what bind, connect and sendto are given rather than the size of the whole storage.
sockaddr_storage loopback(int family, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    return storage;
}

// A server socket on loopback, listening when TCP; `port` gets its port.
int server(int family, int type, uint16_t& port) {
    const int fd = socket(family, type, 0);
    socklen_t length;
    // Port 0 lets the kernel choose a free port, which is read back below once the socket is
    // bound.
    auto address = loopback(family, 0, length);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    port = endOf(fd, true).port;
    return fd;
}

// For TCP the connection completes through the listener's backlog, so this returns before accept
// is called. For UDP connect sends nothing; it fixes the peer and gives the socket a local address
// and port.
int connected(int family, int type, uint16_t port) {
    const int fd = socket(family, type, 0);
    socklen_t length;
    auto address = loopback(family, port, length);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    return fd;
}

SocketEnds ends(int family, int protocol, const End& local, const End& remote) {
    // The fields are set by position: both addresses come first, then both ports.
    return {family, protocol, local.address, remote.address, local.port, remote.port};
}

}  // namespace

TEST(SocketLookupTest, FindsTheSocketOfAFlowByItsOwnEnds) {
    // The parent process just starts this test again in a child, by name, so the text must follow
    // any renaming of the test. The child carries on below.
    if (!netnstest::inChild()) return netnstest::runInChild("SocketLookupTest.FindsTheSocketOfAFlowByItsOwnEnds");
    netnstest::enterNewNamespace();
    // The loopback interface of a new network namespace starts out down, and no connection below
    // would work until it is up.
    ASSERT_TRUE(netnstest::run("ip link set lo up"));

    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        // TCP: the client's own ends find the client, never the accepted peer.
        uint16_t port = 0;
        const int listener = server(family, SOCK_STREAM, port);
        const int client = connected(family, SOCK_STREAM, port);
        const int accepted = accept(listener, nullptr, nullptr);
        // Both ends are read from the client; its peer end is the accepted socket's own end.
        const End clientEnd = endOf(client, true), serverEnd = endOf(client, false);
        EXPECT_EQ(SocketSnapshot::inodeOf(ends(family, IPPROTO_TCP, clientEnd, serverEnd)), inodeOf(client));
        // The listener holds the same local port as the accepted socket, so the remote end has to
        // decide between them.
        EXPECT_EQ(SocketSnapshot::inodeOf(ends(family, IPPROTO_TCP, serverEnd, clientEnd)), inodeOf(accepted));

        // UDP, connected and unconnected: found by the datagram's ends.
        uint16_t udpPort = 0;
        const int udpServer = server(family, SOCK_DGRAM, udpPort);
        const int udpClient = connected(family, SOCK_DGRAM, udpPort);
        EXPECT_EQ(SocketSnapshot::inodeOf(
                      ends(family, IPPROTO_UDP, endOf(udpClient, true), endOf(udpClient, false))),
                  inodeOf(udpClient));
        const int unconnected = socket(family, SOCK_DGRAM, 0);
        socklen_t length;
        auto to = loopback(family, udpPort, length);
        // Sending gives the unbound socket a local port, so this must come before that port is
        // read below.
        ASSERT_EQ(sendto(unconnected, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length), 1);
        // An unconnected socket reports the wildcard address as its own, whereas the datagram
        // leaves from loopback. The source is therefore put together from the other client's
        // address and this socket's port.
        End source = endOf(udpClient, true);  // the loopback address of the family
        source.port = endOf(unconnected, true).port;
        EXPECT_EQ(SocketSnapshot::inodeOf(ends(family, IPPROTO_UDP, source, endOf(udpClient, false))),
                  inodeOf(unconnected));

        // Ends no socket has.
        End nowhere = clientEnd;
        // The cast makes port 65535 wrap to 0 instead of leaving the range.
        nowhere.port = static_cast<uint16_t>(nowhere.port + 1);
        EXPECT_FALSE(SocketSnapshot::inodeOf(ends(family, IPPROTO_TCP, nowhere, serverEnd)));
        for (int fd : {listener, client, accepted, udpServer, udpClient, unconnected}) close(fd);
    }
    // Requests that cannot be asked.
    EXPECT_FALSE(SocketSnapshot::inodeOf({AF_INET, IPPROTO_TCP, Bytes(16), Bytes(4), 1, 2}));
    EXPECT_FALSE(SocketSnapshot::inodeOf({AF_INET, IPPROTO_ICMP, Bytes(4), Bytes(4), 1, 2}));
}
