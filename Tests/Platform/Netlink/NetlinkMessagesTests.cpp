/*
 * Checks the reading of rtnetlink datagrams and the sorting of links into kinds. The builders make
 * well-formed messages, which some tests then damage through their length fields. splitMessages
 * cuts a datagram into messages, and the readers turn each message into a record or answer empty
 * when it is of another type or too short. classifyLink works on finished records, so its tests
 * need no datagrams.
 */
#include <net/if_arp.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "Platform/Netlink/LinkKind.h"
#include "Platform/Netlink/NetlinkMessages.h"
#include "Support/NetlinkBuilder.h"

namespace {

using namespace platform::netlink;
using platform::Bytes;
using platform::ByteSpan;

TEST(NetlinkMessagesTest, SplitsADatagramAndReadsEachRecord) {
    const auto datagram = netlinktest::join({
        netlinktest::link(3, "v0", ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, 6, "veth"),
        netlinktest::route(RTM_NEWROUTE, RTPROT_STATIC, 32, true, NLM_F_REPLACE),
        netlinktest::address(RTM_DELADDR, 3),
    });
    const auto split = splitMessages(datagram);
    // Both assertions must stop the test, because the lines below index the three messages.
    ASSERT_FALSE(split.cut);
    ASSERT_EQ(split.messages.size(), 3u);

    const auto link = readLink(split.messages[0]);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, (LinkRecord{3, "v0", ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, 6, "veth"}));
    // The same message is offered to the wrong reader, which must answer empty and not misread the
    // payload.
    EXPECT_FALSE(readRoute(split.messages[0]));

    const auto route = readRoute(split.messages[1]);
    ASSERT_TRUE(route);
    EXPECT_EQ(split.messages[1].flags, NLM_F_REPLACE);
    EXPECT_EQ(route->table, 51820u);  // the attribute beats the 8-bit header field
    EXPECT_EQ(route->destination, (Bytes{192, 0, 2, 7}));
    EXPECT_TRUE(route->hasGateway);
    EXPECT_EQ(route->outputIndex, 2);
    EXPECT_EQ(route->protocol, RTPROT_STATIC);

    const auto address = readAddress(split.messages[2]);
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, (AddressRecord{AF_INET, 3, 24, Bytes{10, 9, 0, 1}}));
}

TEST(NetlinkMessagesTest, CutDatagramsKeepTheWholeMessagesBeforeTheCut) {
    const auto whole = netlinktest::link(1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK, 6);
    struct Case {
        const char* name;
        Bytes datagram;
        size_t messages;
    };
    auto claimsTooMuch = whole;
    // The message length is the first header field, in host byte order, so on a little-endian
    // machine this raises it by 200. The byte must not wrap past 255, or the claimed length would
    // shrink.
    claimsTooMuch[0] += 200;
    auto claimsTooLittle = whole;
    // Eight is less than the 16 bytes of the netlink header itself, so no message can have this
    // length.
    claimsTooLittle[0] = 8;
    claimsTooLittle[1] = claimsTooLittle[2] = claimsTooLittle[3] = 0;
    // The third column counts the whole messages before the damage: one where an intact message
    // comes first, none where the only message is the damaged one.
    const Case cases[] = {
        {"short header after a message", netlinktest::join({whole, Bytes(10, 0)}), 1},
        {"length past the end", netlinktest::join({whole, claimsTooMuch}), 1},
        {"length below a header", claimsTooLittle, 0},
        {"cut inside the message", Bytes(whole.begin(), whole.end() - 4), 0},
    };
    for (const auto& each : cases) {
        const auto split = splitMessages(each.datagram);
        EXPECT_TRUE(split.cut) << each.name;
        EXPECT_EQ(split.messages.size(), each.messages) << each.name;
    }
}

TEST(NetlinkMessagesTest, AttributesPastTheirMessageEndTheWalk) {
    auto message = netlinktest::link(4, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, 0, "tun");
    // The kind attribute (last) claims more bytes than the message holds.
    const size_t kindOffset = message.size() - netlinktest::attribute(IFLA_LINKINFO,
                                  netlinktest::textAttribute(IFLA_INFO_KIND, "tun")).size();
    message[kindOffset] = 0xff;
    const auto split = splitMessages(message);
    ASSERT_EQ(split.messages.size(), 1u);
    const auto link = readLink(split.messages[0]);
    ASSERT_TRUE(link);
    // Attributes before the damaged one keep their values; only the kind is lost.
    EXPECT_EQ(link->name, "tun0");
    EXPECT_EQ(link->kind, "");

    // A payload shorter than its fixed header is no record at all.
    platform::netlink::Message bare{RTM_NEWLINK, 0, 0, 0, ByteSpan(message.data() + 16, 8)};
    // The span skips the 16-byte netlink header and holds 8 bytes, half of the 16 that ifinfomsg
    // needs.
    EXPECT_FALSE(readLink(bare));
}

TEST(NetlinkMessagesTest, ErrorsAndAcknowledgements) {
    nlmsgerr refused{};
    // The kernel reports errors as negative numbers, and errorOf turns them positive. Zero is an
    // acknowledgement, and a message that is no error report gives an empty answer, so the two
    // must not be confused.
    refused.error = -ENETUNREACH;
    const auto error = netlinktest::message(NLMSG_ERROR, refused);
    nlmsgerr acknowledged{};
    const auto ack = netlinktest::message(NLMSG_ERROR, acknowledged);
    EXPECT_EQ(errorOf(splitMessages(error).messages.at(0)), ENETUNREACH);
    EXPECT_EQ(errorOf(splitMessages(ack).messages.at(0)), 0);
    EXPECT_EQ(errorOf(splitMessages(netlinktest::address(RTM_NEWADDR, 1)).messages.at(0)), std::nullopt);
}

TEST(NetlinkMessagesTest, UserOptionsNeverReadPastTheirMessage) {
    nduseroptmsg header{};
    header.nduseropt_family = AF_INET6;
    header.nduseropt_ifindex = 5;
    header.nduseropt_icmp_type = 134;
    header.nduseropt_opts_len = 16;
    Bytes options(16, 0);
    options[0] = 38;
    options[1] = 2;
    auto message = netlinktest::message(RTM_NEWNDUSEROPT, header);
    message.insert(message.end(), options.begin(), options.end());
    // The options were appended after the builder had set the length, so it is corrected here. The
    // header, the fixed part and the options take 16 bytes each, 48 in all, which fits in the one
    // byte written.
    message[0] = uint8_t(message.size());
    auto record = readUserOptions(splitMessages(message).messages.at(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->index, 5);
    EXPECT_EQ(record->options, options);

    header.nduseropt_opts_len = 24;  // more than follow
    auto overlong = netlinktest::message(RTM_NEWNDUSEROPT, header);
    overlong.insert(overlong.end(), options.begin(), options.end());
    // The message length is right this time; only the inner options length is wrong, claiming 24
    // bytes where 16 follow. The reader must refuse the record rather than shorten the options.
    overlong[0] = uint8_t(overlong.size());
    EXPECT_FALSE(readUserOptions(splitMessages(overlong).messages.at(0)));
}

// Kinds of links as the kernel describes them; names and hints play no part
// unless a hint says the link is wireless or cellular.
TEST(InterfaceKindTest, LinkRecordsToKinds) {
    struct Case {
        LinkRecord link;
        LinkKind kind;
    };
    // The kind can outweigh the hardware type: tap0 is Ethernet but has kind tun, so it is a
    // tunnel. Without a kind the flags decide between Ethernet links: eth0 is wired, while gre1 is
    // point-to-point and therefore a tunnel.
    const Case cases[] = {
        {{2, "v0", ARPHRD_ETHER, IFF_UP | IFF_BROADCAST, 6, "veth"}, LinkKind::wired},
        {{3, "br0", ARPHRD_ETHER, IFF_BROADCAST, 6, "bridge"}, LinkKind::wired},
        {{4, "eth1.7", ARPHRD_ETHER, IFF_UP, 6, "vlan"}, LinkKind::wired},
        {{5, "eth0", ARPHRD_ETHER, IFF_BROADCAST, 6, ""}, LinkKind::wired},  // down, no kind: still real
        {{6, "tap0", ARPHRD_ETHER, IFF_BROADCAST, 6, "tun"}, LinkKind::tunnel},
        {{7, "tun0", ARPHRD_NONE, IFF_POINTOPOINT | IFF_UP, 0, "tun"}, LinkKind::tunnel},
        {{8, "ppp0", ARPHRD_PPP, IFF_POINTOPOINT, 0, ""}, LinkKind::tunnel},
        {{9, "wg0", ARPHRD_NONE, IFF_POINTOPOINT, 0, "wireguard"}, LinkKind::tunnel},
        {{1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK | IFF_UP, 6, ""}, LinkKind::loopback},
        {{10, "gre1", ARPHRD_ETHER, IFF_POINTOPOINT, 6, ""}, LinkKind::tunnel},
        {{11, "sit1", ARPHRD_SIT, 0, 4, "sit"}, LinkKind::tunnel},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(classifyLink(each.link, LinkTypeHints::none()), each.kind) << each.link.name;
    }
}

TEST(InterfaceKindTest, HintsMakeWirelessAndCellularLinks) {
    // Claims tun0 as wireless on purpose, so that the last check can show the driver's kind
    // winning over the hint.
    struct Hints final : LinkTypeHints {
        bool isWifi(const std::string& name) const override { return name == "wlan0" || name == "tun0"; }
        bool isCellular(const std::string& name) const override { return name == "wwan0"; }
    } hints;
    // Apart from the hint this record looks like a wired Ethernet link.
    EXPECT_EQ(classifyLink({2, "wlan0", ARPHRD_ETHER, IFF_UP, 6, ""}, hints), LinkKind::wifi);
    // Raw-IP modems have no hardware address and are real all the same.
    EXPECT_EQ(classifyLink({3, "wwan0", ARPHRD_NONE, IFF_UP, 0, ""}, hints), LinkKind::cellular);
    // A hint never turns a tunnel driver into a real network.
    EXPECT_EQ(classifyLink({4, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, 0, "tun"}, hints), LinkKind::tunnel);
}

}  // namespace
