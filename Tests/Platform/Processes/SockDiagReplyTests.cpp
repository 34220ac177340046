// The sock_diag answer readers over answers laid out as the kernel writes
// them: a dump in parts, the one-socket answer, and the answers that must
// fail (an error message, a message cut short, another request's message).
// The fuzzing seeds replay here too.

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/SockDiagFuzzTargets.h"
#include "Support/NetlinkBuilder.h"

namespace {

using platform::Bytes;
using platform::SocketRecord;
using platform::SocketSnapshot;
using Reading = SocketSnapshot::Reading;
using sockdiagfuzz::port;
using sockdiagfuzz::sequence;

Bytes socketMessage(uint8_t family, uint32_t inode, uint16_t localPort, uint32_t sent = sequence) {
    inet_diag_msg socket{};
    socket.idiag_family = family;
    socket.idiag_state = TCP_ESTABLISHED;
    socket.id.idiag_sport = htons(localPort);
    socket.id.idiag_dport = htons(443);
    socket.id.idiag_src[0] = htonl(0xc0000201);  // 192.0.2.1
    socket.id.idiag_dst[0] = htonl(0xc6336402);  // 198.51.100.2
    socket.id.idiag_if = 3;
    socket.idiag_uid = 1000;
    socket.idiag_inode = inode;
    return netlinktest::message(SOCK_DIAG_BY_FAMILY, socket, {}, NLM_F_MULTI, sent);
}

// NLMSG_DONE ends a multipart dump; without it a reader has to expect more buffers.
Bytes doneMessage() {
    int32_t status = 0;
    return netlinktest::message(NLMSG_DONE, status, {}, NLM_F_MULTI, sequence);
}

Bytes errorMessage(int error) {
    nlmsgerr answer{};
    // The kernel reports an error as a negative errno, so ENOENT (2) is stored as -2.
    answer.error = -error;
    return netlinktest::message(NLMSG_ERROR, answer, {}, 0, sequence);
}

// Several netlink messages can share one receive buffer, laid end to end. No padding is added
// here, so the parts must already have aligned lengths.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Shortens the buffer but leaves the length in the message header as it was, so the message claims
// more bytes than are there. `dropped` must not exceed the size, or the subtraction wraps.
Bytes cut(Bytes bytes, size_t dropped) {
    bytes.resize(bytes.size() - dropped);
    return bytes;
}

// The length is the first 32-bit field of a netlink header, in host order, so overwriting the
// first four bytes changes the claimed length and leaves the buffer's real size alone.
Bytes withLength(Bytes message, uint32_t length) {
    std::memcpy(message.data(), &length, sizeof length);
    return message;
}

TEST(SockDiagReplyTest, ADumpInPartsGivesItsInternetSocketsUntilDone) {
    std::unordered_map<uint64_t, SocketRecord> sockets;
    EXPECT_EQ(SocketSnapshot::readDump(joined({socketMessage(AF_INET, 501, 40001), socketMessage(AF_INET, 502, 40002)}),
                                       sequence, port, IPPROTO_TCP, sockets),
              Reading::more);
    // The same map is passed again, so the second buffer adds to the two sockets of the first.
    EXPECT_EQ(SocketSnapshot::readDump(joined({socketMessage(AF_INET6, 503, 40003), doneMessage()}), sequence, port,
                                       IPPROTO_TCP, sockets),
              Reading::done);
    ASSERT_EQ(sockets.size(), 3u);
    const auto& first = sockets.at(501);
    EXPECT_EQ(first.family, AF_INET);
    EXPECT_EQ(first.protocol, IPPROTO_TCP);
    EXPECT_EQ(first.localAddress, (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(first.remoteAddress, (Bytes{198, 51, 100, 2}));
    EXPECT_EQ(first.localPort, 40001);
    EXPECT_EQ(first.remotePort, 443);
    EXPECT_EQ(first.tcpState, TCP_ESTABLISHED);
    // An IPv6 socket keeps all 16 address bytes, where the IPv4 one above is trimmed to 4.
    EXPECT_EQ(sockets.at(503).localAddress.size(), 16u);
}

TEST(SockDiagReplyTest, AnswersThatFailOrGiveNothing) {
    const Bytes socket = socketMessage(AF_INET, 501, 40001);
    // The two readers differ on a message they pass over: a dump still waits for its end (`more`),
    // while the one-socket answer is then complete without a socket (`done`).
    const struct {
        const char* what;
        Bytes buffer;
        Reading dump;
        Reading found;
    } cases[] = {
        {"an error message", errorMessage(ENOENT), Reading::failed, Reading::failed},
        {"a message cut short", cut(socket, 8), Reading::failed, Reading::failed},
        {"a header cut short", Bytes(socket.begin(), socket.begin() + 10), Reading::failed, Reading::failed},
        // libmnl reads such a length as negative, so as fitting (a fuzzing finding).
        {"a length of 2^31 or more", joined({socket, withLength(socket, 0x9c419c00)}), Reading::failed,
         Reading::failed},
        {"another request's message", socketMessage(AF_INET, 501, 40001, sequence + 1), Reading::failed,
         Reading::failed},
        {"a socket's fixed part cut short",
         netlinktest::message(SOCK_DIAG_BY_FAMILY, uint32_t(501), {}, NLM_F_MULTI, sequence), Reading::more,
         Reading::more},
        {"a socket of another family", socketMessage(AF_UNIX, 501, 40001), Reading::more, Reading::done},
        {"a socket without an inode", socketMessage(AF_INET, 0, 40001), Reading::more, Reading::done},
        {"nothing", Bytes{}, Reading::more, Reading::more},
    };
    for (const auto& example : cases) {
        std::unordered_map<uint64_t, SocketRecord> sockets;
        EXPECT_EQ(SocketSnapshot::readDump(example.buffer, sequence, port, IPPROTO_TCP, sockets), example.dump)
            << example.what;
        // In the row with the huge length a good message comes before the bad one, so a buffer
        // that fails must add none of its sockets, not even those read before the fault.
        EXPECT_TRUE(sockets.empty()) << example.what;
        SocketSnapshot::Found found;
        EXPECT_EQ(SocketSnapshot::readFound(example.buffer, sequence, port, found), example.found) << example.what;
    }
}

TEST(SockDiagReplyTest, TheOneSocketAnswerGivesInodeOwnerAndInterface) {
    SocketSnapshot::Found found;
    // Two sockets in the answer: the first one, 501, is taken, and no NLMSG_DONE is needed to
    // finish.
    EXPECT_EQ(SocketSnapshot::readFound(joined({socketMessage(AF_INET, 501, 40001), socketMessage(AF_INET, 502, 40002)}),
                                        sequence, port, found),
              Reading::done);
    EXPECT_EQ(found.inode, 501u);
    EXPECT_EQ(found.uid, 1000u);
    EXPECT_EQ(found.boundInterface, 3u);
}

TEST(SockDiagReplyTest, EverySeedHoldsTheReadersChecks) {
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds/SockDiag")) {
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes data(std::istreambuf_iterator<char>(file), {});
        EXPECT_TRUE(sockdiagfuzz::fuzzSockDiag(data)) << entry.path();
        ++files;
    }
    // Without this count an empty seed folder would let the test pass with nothing checked.
    EXPECT_GT(files, 0u);
}

}  // namespace
