/*
 * Holds the netlink queue message code to messages recorded from the kernel and to exact bytes,
 * without opening a queue. Reading runs in three steps: split for a datagram's messages,
 * readPacket for one message's attributes and readHeaders for the IP and transport headers in its
 * payload. The tests feed these whole, truncated and edited recordings. Writing is compared as hex
 * text, both message by message and batched.
 */
#include "Platform/ContentFilter/Netfilter/NetfilterMessages.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "BuildPaths.h"
#include "Platform/Storage/Files.h"

namespace messages = platform::NetfilterMessages;
using platform::Bytes;
using platform::FlowEngine;
using Kind = FlowEngine::PacketVerdict::Kind;

namespace {

// Queue messages the kernel sent to a reader in a network namespace
// (Tests/Fixtures/NetfilterQueue/record.py made them).
Bytes recorded(const std::string& name) {
    auto bytes = platform::readFile(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "NetfilterQueue" / (name + ".bin"));
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // result; an unreadable fixture goes on as empty bytes.
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or(Bytes{});
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

FlowEngine::Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {a, b, c, d};
}

FlowEngine::Address v6Loopback() {
    FlowEngine::Address address{};
    address[15] = 1;
    return address;
}

}  // namespace

TEST(NetfilterMessages, ReadsRecordedPackets) {
    struct Case {
        const char* name;
        // Optional because 0 is a real uid, root's: the reset row has none at all, which must not
        // read as 0.
        std::optional<uint32_t> uid;
        bool gso;
        int family;
        uint8_t protocol;
        FlowEngine::Address destination;
        uint16_t destinationPort;
        bool syn;
        size_t payloadSize;
        bool cut;
    };
    const Case cases[] = {
        {"tcp-syn-uid", 0u, false, AF_INET, IPPROTO_TCP, v4(127, 0, 0, 1), 4000, true, 0, false},
        {"tcp-reset-no-uid", std::nullopt, false, AF_INET, IPPROTO_TCP, v4(127, 0, 0, 1), 57378, false, 0, false},
        {"udp6", 0u, false, AF_INET6, IPPROTO_UDP, v6Loopback(), 5353, false, 11, false},
        {"tcp-gso", 0u, true, AF_INET, IPPROTO_TCP, v4(198, 51, 100, 2), 4001, false, 4000, false},
        {"udp-cut", 0u, false, AF_INET, IPPROTO_UDP, v4(127, 0, 0, 1), 5000, false, 1000, true},
    };
    for (const auto& row : cases) {
        auto datagram = recorded(row.name);
        auto parts = messages::split(datagram);
        ASSERT_EQ(parts.size(), 1u) << row.name;
        auto queued = messages::readPacket(parts.front());
        ASSERT_TRUE(queued) << row.name;
        EXPECT_EQ(queued->queue, 0u);
        EXPECT_EQ(queued->uid, row.uid) << row.name;
        EXPECT_EQ(queued->gso, row.gso) << row.name;
        auto packet = messages::readHeaders(*queued);
        ASSERT_TRUE(packet) << row.name;
        EXPECT_TRUE(packet->outbound);
        EXPECT_EQ(packet->id, queued->id);
        EXPECT_EQ(packet->family, row.family) << row.name;
        EXPECT_EQ(packet->protocol, row.protocol) << row.name;
        EXPECT_EQ(packet->destination, row.destination) << row.name;
        EXPECT_EQ(packet->destinationPort, row.destinationPort) << row.name;
        EXPECT_EQ(packet->syn, row.syn) << row.name;
        EXPECT_EQ(packet->payload.size(), row.payloadSize) << row.name;
        EXPECT_EQ(packet->cut, row.cut) << row.name;
    }
    auto udp6 = messages::readHeaders(*messages::readPacket(recorded("udp6")));
    EXPECT_EQ(text(udp6->payload), "a DNS query");
    auto reset = messages::readHeaders(*messages::readPacket(recorded("tcp-reset-no-uid")));
    EXPECT_TRUE(reset->rst);
    EXPECT_FALSE(reset->uid) << "the kernel's own reset";
    EXPECT_EQ(messages::readHeaders(*messages::readPacket(recorded("tcp-syn-uid")))->uid, 0u);
}

TEST(NetfilterMessages, NeverReadsPastAnyCutOfARecordedMessage) {
    for (const char* name : {"tcp-syn-uid", "udp6", "tcp-gso"}) {
        auto whole = recorded(name);
        for (size_t length = 0; length < whole.size(); ++length) {
            // A copy of exactly this length, so a read past the cut leaves the allocation, where a
            // memory checker can notice it.
            Bytes cut(whole.begin(), whole.begin() + length);
            // A cut netlink message is not whole: the datagram holds none.
            EXPECT_TRUE(messages::split(cut).empty()) << name << " " << length;
            if (auto queued = messages::readPacket(cut)) messages::readHeaders(*queued);
        }
    }
}

TEST(NetfilterMessages, WalksIPv6ExtensionHeadersAndLeavesFragmentsAlone) {
    auto queued = *messages::readPacket(recorded("udp6"));
    // Put an empty destination-options header between the IPv6 and UDP headers.
    Bytes ip = queued.payload;
    // Eight bytes: next header UDP, length 0 (which means 8 bytes in all), then a PadN option of
    // type 1 with 4 bytes of zero padding.
    Bytes options{IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0};
    ip.insert(ip.begin() + 40, options.begin(), options.end());
    ip[6] = IPPROTO_DSTOPTS;
    // Bytes 4 and 5 hold the payload length, big-endian and without the fixed 40-byte header: 8 of
    // UDP header and 11 of text make 19, now 27.
    uint16_t length = static_cast<uint16_t>(((ip[4] << 8) | ip[5]) + options.size());
    ip[4] = static_cast<uint8_t>(length >> 8);
    ip[5] = static_cast<uint8_t>(length);
    queued.payload = ip;
    auto packet = messages::readHeaders(queued);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->protocol, IPPROTO_UDP);
    EXPECT_EQ(packet->destinationPort, 5353);
    EXPECT_EQ(text(packet->payload), "a DNS query");

    // Byte 40 is the options header's next-header field, so the walk now goes from options to a
    // fragment header and must give up.
    queued.payload[40] = IPPROTO_FRAGMENT;
    queued.payload[6] = IPPROTO_DSTOPTS;
    EXPECT_EQ(messages::readHeaders(queued), std::nullopt) << "a fragment's transport header may be elsewhere";

    auto v4 = *messages::readPacket(recorded("tcp-syn-uid"));
    // The low 4 counts 32-bit words, 16 bytes against IPv4's minimum of 20, while the high 4 keeps
    // the version valid.
    v4.payload[0] = 0x44;  // a header length below the minimum
    EXPECT_EQ(messages::readHeaders(v4), std::nullopt);
}

TEST(NetfilterMessages, WritesVerdictsAndTheQueueBindingByteForByte) {
    struct Case {
        FlowEngine::PacketVerdict verdict;
        // Decides where a mark goes. For 0x40000ca6 with repeat, false keeps verdict 4 and the
        // whole packet mark; true gives verdict 1 and a connection mark of 0x40000000 under mask
        // 0xf0000000, dropping 0xca6. The drop row has mark 0 and gets no mark attribute.
        bool markConnection;
        // Header fields are in little-endian host order, queue numbers and attribute values
        // big-endian. The first row's 20000000 is 32 bytes: 16 of netlink header, 4 of general
        // header and 12 of verdict.
        const char* hex;
    };
    // Header (length, type, flags, sequence, port), then the queue in the
    // general header, then the attributes.
    const Case cases[] = {
        {{7, Kind::accept, 0}, false,
         "20000000" "0103" "0100" "00000000" "00000000" "00000003" "0c000200" "00000001" "00000007"},
        {{7, Kind::drop, 0}, true,
         "20000000" "0103" "0100" "00000000" "00000000" "00000003" "0c000200" "00000000" "00000007"},
        {{0x01020304, Kind::repeat, 0x40000ca6}, false,
         "28000000" "0103" "0100" "00000000" "00000000" "00000003" "0c000200" "00000004" "01020304"
         "08000300" "40000ca6"},
        // Our bits straight into the connection mark; the packet goes on.
        {{0x01020304, Kind::repeat, 0x40000ca6}, true,
         "34000000" "0103" "0100" "00000000" "00000000" "00000003" "0c000200" "00000001" "01020304"
         "14000b80" "08000800" "40000000" "08001500" "f0000000"},
    };
    platform::Bytes batch;
    std::string all;
    for (const auto& row : cases) {
        platform::Bytes one;
        messages::addVerdict(one, 3, row.verdict, row.markConnection);
        EXPECT_EQ(platform::hexText(one), row.hex);
        messages::addVerdict(batch, 3, row.verdict, row.markConnection);
        all += row.hex;
    }
    EXPECT_EQ(platform::hexText(batch), all) << "one after another, each whole";
    EXPECT_EQ(messages::split(batch).size(), std::size(cases));

    EXPECT_EQ(platform::hexText(messages::bindQueue(2, {.failOpen = true}, 9)),
              "38000000" "0203" "0500" "09000000" "00000000" "00000002"
              "08000100" "01000000"                  // bind
              "09000200" "0000ffff" "02000000"       // whole packets up to 65535 bytes
              "08000400" "0000000f"                  // mask: uid and gid, GSO, conntrack, fail open
              "08000500" "0000000d");                // flags
    // Character 96 is byte 48 of 56, where the flags attribute starts; without fail open 0xd loses
    // its lowest bit.
    EXPECT_EQ(platform::hexText(messages::bindQueue(2, {.failOpen = false}, 9)).substr(96), "080005000000000c");
    // The flags start 8 bytes earlier than in bindQueue, the size of the bind attribute, and
    // conntrack adds 2 to 0xc.
    EXPECT_EQ(platform::hexText(messages::changeBinding(2, {.failOpen = false, .conntrack = true}, 9)).substr(80),
              "08000500" "0000000e");
}
