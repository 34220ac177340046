/*
 * Checks the reading and building of conntrack netlink messages against datagrams recorded from
 * the kernel. A fixture goes from file to bytes, is split into netlink messages, and its first
 * message is read as an entry. That entry is compared with expected values, serves as the
 * reference for cut and altered copies, or gives the key for a look-up request that is read back
 * as an entry. Split messages point into their datagram, so the bytes have to stay alive while a
 * message is in use.
 */
#include "Platform/ContentFilter/Netfilter/ConntrackMessages.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter/nf_conntrack_tcp.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "BuildPaths.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Storage/Files.h"

namespace messages = platform::ConntrackMessages;
using platform::Bytes;
using platform::ByteSpan;
using platform::FlowEngine;

namespace {

// Messages the kernel sent in a network namespace
// (Tests/Fixtures/Conntrack/record.py made them).
Bytes recorded(const std::string& name) {
    auto bytes = platform::readFile(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "Conntrack" / (name + ".bin"));
    // A missing fixture is reported here but does not stop the test: the empty bytes split into no
    // messages, and the caller sees no entry.
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes.value_or(Bytes{});
}

std::optional<messages::Entry> firstEntry(const Bytes& datagram) {
    auto split = platform::netlink::splitMessages(datagram);
    if (split.messages.empty()) return std::nullopt;
    return messages::readEntry(split.messages.front());
}

// An IPv4 address fills the first four bytes and leaves the rest zero; the IPv6 loopback ::1 has
// its single one in the last of 16 bytes.
FlowEngine::Address loopback(int family) {
    FlowEngine::Address address{};
    if (family == AF_INET) {
        address = {127, 0, 0, 1};
    } else {
        address[15] = 1;
    }
    return address;
}

}  // namespace

TEST(ConntrackMessages, RecordedEntriesAreRead) {
    struct Case {
        const char* name;
        int family;
        uint8_t protocol;
        uint16_t remotePort;
        bool destroyed;
        std::optional<uint8_t> tcpState;
        // Unset means the message told no count, which differs from a count of zero: time-wait has
        // neither count, while udp6-destroy has 148 bytes out and 0 in.
        std::optional<uint64_t> outbound;
        std::optional<uint64_t> inbound;
    };
    const Case cases[] = {
        {"dump", AF_INET, IPPROTO_TCP, 5555, false, TCP_CONNTRACK_ESTABLISHED, 1216, 664},
        {"time-wait", AF_INET, IPPROTO_TCP, 5555, false, TCP_CONNTRACK_TIME_WAIT, std::nullopt, std::nullopt},
        {"tcp-destroy", AF_INET, IPPROTO_TCP, 5555, true, TCP_CONNTRACK_TIME_WAIT, 1320, 716},
        {"udp6-destroy", AF_INET6, IPPROTO_UDP, 5353, true, std::nullopt, 148, 0},
    };
    for (const auto& row : cases) {
        auto entry = firstEntry(recorded(row.name));
        ASSERT_TRUE(entry) << row.name;
        EXPECT_EQ(entry->key.family, row.family) << row.name;
        EXPECT_EQ(entry->key.protocol, row.protocol) << row.name;
        EXPECT_EQ(entry->key.local, loopback(row.family)) << row.name;
        EXPECT_EQ(entry->key.remote, loopback(row.family)) << row.name;
        EXPECT_EQ(entry->key.remotePort, row.remotePort) << row.name;
        // The table holds no local port or id, so these are checked for being filled in at all.
        EXPECT_NE(entry->key.localPort, 0) << row.name;
        EXPECT_EQ(entry->destroyed, row.destroyed) << row.name;
        EXPECT_EQ(entry->tcpState, row.tcpState) << row.name;
        EXPECT_EQ(entry->outboundBytes, row.outbound) << row.name;
        EXPECT_EQ(entry->inboundBytes, row.inbound) << row.name;
        EXPECT_EQ(entry->mark, platform::NetfilterRules::reportMark) << row.name;
        EXPECT_NE(entry->id, 0u) << row.name;
    }
    // One connection: its dump entry, its close and its end.
    auto dumped = firstEntry(recorded("dump"));
    for (const char* name : {"time-wait", "tcp-destroy"}) {
        auto later = firstEntry(recorded(name));
        EXPECT_EQ(later->key, dumped->key) << name;
        EXPECT_EQ(later->id, dumped->id) << name;
    }
}

TEST(ConntrackMessages, CutOrStrangeMessagesGiveNothingOrWhatIsWhole) {
    auto whole = recorded("tcp-destroy");
    auto expected = firstEntry(whole);
    ASSERT_TRUE(expected);
    // The payload is a view into whole, so whole must outlive this message and the spans cut from
    // it.
    auto message = platform::netlink::splitMessages(whole).messages.front();
    // Cut anywhere: never read past the bytes; a cut tuple gives nothing.
    for (size_t length = 0; length < message.payload.size(); ++length) {
        auto cut = messages::readEntry({message.type, 0, 0, 0, message.payload.first(length)});
        // A cut behind the tuple may still give an entry, but one that lacks later attributes such
        // as the counts, so the key alone is compared.
        if (cut) {
            EXPECT_EQ(cut->key, expected->key) << length;
        }
    }
    // An attribute unknown here is passed over.
    Bytes longer(message.payload.begin(), message.payload.end());
    // One netlink attribute: size 8, which includes its four-byte header, then type 99 and four
    // bytes of value.
    for (uint8_t byte : {8, 0, 99, 0, 1, 2, 3, 4}) longer.push_back(byte);
    EXPECT_EQ(messages::readEntry({message.type, 0, 0, 0, longer}), expected);
    // Other messages and families are not entries.
    EXPECT_FALSE(messages::readEntry({NLMSG_DONE, 0, 0, 0, message.payload}));
    Bytes otherFamily(message.payload.begin(), message.payload.end());
    // The payload starts with the nfnetlink header, whose first byte is the address family.
    otherFamily[0] = AF_UNIX;
    EXPECT_FALSE(messages::readEntry({message.type, 0, 0, 0, otherFamily}));
}

TEST(ConntrackMessages, ALookUpNamesTheTupleAsTheKernelDescribesIt) {
    for (const char* name : {"dump", "udp6-destroy"}) {
        auto entry = firstEntry(recorded(name));
        ASSERT_TRUE(entry);
        auto request = messages::lookUp(entry->key);
        auto split = platform::netlink::splitMessages(request);
        ASSERT_EQ(split.messages.size(), 1u);
        auto message = split.messages.front();
        // An nfnetlink type has the subsystem in its high byte and the message within that
        // subsystem in its low byte.
        EXPECT_EQ(message.type, NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_GET);
        // Read back as an entry, its tuple is the one looked up.
        message.type = NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_NEW;
        auto read = messages::readEntry(message);
        ASSERT_TRUE(read) << name;
        // Comparing whole keys covers both an IPv4 TCP tuple and an IPv6 UDP one, so a swapped end
        // or a wrong address length would show.
        EXPECT_EQ(read->key, entry->key) << name;
    }
}
