/*
 * Checks, without asking a kernel, how netlink bytes become route entries, when a removal is
 * really sent, and how a dump ranks routes by the policy rules. Messages are built byte by byte
 * and go either straight into Entry::of or, through a scripted exchange, into
 * NetlinkKernelRoutes::dump, which reads the rules before the routes and starts again when the
 * exchange reports a change underway. Removal runs on a fake that plays back lookup replies and
 * records what was sent. The builders append attributes after the header is made, so they must
 * write the message length again at the end.
 */
#include <linux/fib_rules.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "FilterExtension/SplitRoutes/NetlinkKernelRoutes.h"
#include "Platform/Netlink/NetlinkSocket.h"
#include "Support/FakeKernelRoutes.h"
#include "Support/NetlinkBuilder.h"

namespace {

using fenwarden::IPNetwork;
using fenwarden::KernelRoutes;
using fenwarden::NetlinkKernelRoutes;
using kernelroutestest::FakeKernelRoutes;
using platform::Bytes;
using Entry = KernelRoutes::Entry;
using Reply = KernelRoutes::Reply;

using netlinktest::attribute;
using netlinktest::numberAttribute;

IPNetwork net(const char* address, int prefix) {
    return IPNetwork::fromBytes(IPNetwork::fromAddress(address)->bytes(), prefix).value();
}

// The defaults describe a foreign host route in the main table, and a case names just what
// differs. Designated initializers must follow the order of these fields.
struct RouteMessage {
    int family = AF_INET;
    int prefix = 32;
    Bytes destination{192, 0, 2, 7};
    uint8_t protocol = RTPROT_BOOT;
    uint32_t flags = 0;
    uint8_t type = RTN_UNICAST;
    uint32_t table = RT_TABLE_MAIN;
    std::vector<Bytes> attributes = {};
};

Bytes routeMessage(const RouteMessage& route) {
    rtmsg header{};
    header.rtm_family = uint8_t(route.family);
    header.rtm_dst_len = uint8_t(route.prefix);
    // This header field has eight bits, too few for a table such as 51820. It stays at main, and
    // the real number travels in RTA_TABLE, which the reader has to prefer.
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = route.protocol;
    header.rtm_type = route.type;
    header.rtm_flags = route.flags;
    // An empty destination leaves RTA_DST out altogether, which is how a default route arrives.
    // With a prefix above 0 the same gap makes a malformed message.
    Bytes message = netlinktest::message(RTM_NEWROUTE, header,
                                         {route.destination.empty() ? Bytes{}
                                                                    : attribute(RTA_DST, route.destination),
                                          numberAttribute<uint32_t>(RTA_TABLE, route.table)});
    for (const auto& each : route.attributes) message.insert(message.end(), each.begin(), each.end());
    // The length is the first field of the netlink header and was set before the extra attributes
    // were added. Without this rewrite it would not cover them.
    const uint32_t length = uint32_t(message.size());
    std::memcpy(message.data(), &length, sizeof length);
    return message;
}

// Builds one next hop of a multipath route. Its length counts the hop header and the nested
// gateway, 8 + 8 = 16 bytes for IPv4, because the reader steps by it to the next way.
Bytes way(int index, const Bytes& gateway) {
    const Bytes attributes = attribute(RTA_GATEWAY, gateway);
    rtnexthop hop{};
    hop.rtnh_len = uint16_t(sizeof hop + attributes.size());
    hop.rtnh_ifindex = index;
    Bytes out(sizeof hop + attributes.size());
    std::memcpy(out.data(), &hop, sizeof hop);
    std::copy(attributes.begin(), attributes.end(), out.begin() + std::ptrdiff_t(sizeof hop));
    return out;
}

// Parses the first message of the datagram for the family asked. Bytes that hold no complete
// message give an empty list, which the test with cut messages depends on.
std::vector<Entry> entriesOf(const Bytes& datagram, int family) {
    const auto split = platform::netlink::splitMessages(datagram);
    if (split.messages.empty()) return {};
    return Entry::of(split.messages.front(), family);
}

const Bytes router4{198, 51, 100, 1};
const Bytes fe80{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes v6Destination{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(KernelRoutesMessages, RouteMessagesBecomeEntries) {
    const auto gatewayAttribute = attribute(RTA_GATEWAY, router4);
    const auto oif = numberAttribute<int32_t>(RTA_OIF, 3);
    // The true length is 8, four bytes of header and four of address. This copy goes last in its
    // case, so the interface before it is still read and the claim runs past the end of the
    // message.
    auto cutAttribute = attribute(RTA_GATEWAY, router4);
    cutAttribute[0] = 40;  // claims more than the message holds
    Bytes multipath = attribute(RTA_MULTIPATH, netlinktest::join({way(3, router4), way(4, {10, 0, 0, 1})}));
    const Entry ownHost{net("192.0.2.7", 32), 3, router4, KernelRoutes::own | KernelRoutes::host | KernelRoutes::gateway};

    // `family` is the one asked of the parser and may differ from route.family, the one the
    // message carries.
    struct Case {
        const char* name;
        RouteMessage route;
        int family;
        std::vector<Entry> expected;
    };
    // Protocol 245 gives the own flag; boot and static routes carry 0x800 instead, kernel routes
    // neither. A /32 adds host, a gateway adds its flag. Contradictory messages, such as a /33, a
    // /24 without destination or a 4-byte gateway in IPv6, yield no entry at all, while a
    // truncated attribute costs just itself: the route stays, without its router.
    const Case cases[] = {
        {"own host route", {.protocol = 245, .attributes = {gatewayAttribute, oif}}, AF_INET, {ownHost}},
        {"a foreign default route", {.prefix = 0, .destination = {}, .attributes = {gatewayAttribute, oif}}, AF_INET,
         {{net("0.0.0.0", 0), 3, router4, KernelRoutes::gateway | 0x800}}},
        {"a link route has no router", {.prefix = 1, .destination = {128, 0, 0, 0}, .protocol = RTPROT_KERNEL,
                                        .attributes = {oif}}, AF_INET, {{net("128.0.0.0", 1), 3, std::nullopt, 0}}},
        {"cloned is never own", {.protocol = 245, .flags = RTM_F_CLONED, .attributes = {oif}}, AF_INET,
         {{net("192.0.2.7", 32), 3, std::nullopt, KernelRoutes::own | KernelRoutes::host | KernelRoutes::cloned}}},
        {"multipath: one entry per way", {.prefix = 24, .destination = {203, 0, 113, 0}, .protocol = RTPROT_STATIC,
                                          .attributes = {multipath}}, AF_INET,
         {{net("203.0.113.0", 24), 3, router4, KernelRoutes::gateway | 0x800},
          {net("203.0.113.0", 24), 4, Bytes{10, 0, 0, 1}, KernelRoutes::gateway | 0x800}}},
        {"fe80 gateway kept whole", {.family = AF_INET6, .prefix = 48, .destination = v6Destination, .protocol = 245,
                                     .attributes = {attribute(RTA_GATEWAY, fe80), oif}}, AF_INET6,
         {{net("2001:db8:1::", 48), 3, fe80, KernelRoutes::own | KernelRoutes::gateway}}},
        {"other family asked", {.protocol = 245, .attributes = {gatewayAttribute, oif}}, AF_INET6, {}},
        {"destination of the other size", {.family = AF_INET6, .prefix = 32, .attributes = {oif}}, AF_INET6, {}},
        {"gateway of the other size", {.family = AF_INET6, .prefix = 48, .destination = v6Destination,
                                       .attributes = {gatewayAttribute, oif}}, AF_INET6, {}},
        {"prefix past the address", {.prefix = 33, .attributes = {oif}}, AF_INET, {}},
        {"a prefix without its destination", {.prefix = 24, .destination = {}, .attributes = {oif}}, AF_INET, {}},
        {"truncated gateway attribute ends the walk", {.attributes = {oif, cutAttribute}}, AF_INET,
         {{net("192.0.2.7", 32), 3, std::nullopt, KernelRoutes::host | 0x800}}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(entriesOf(routeMessage(each.route), each.family), each.expected) << each.name;
    }
    EXPECT_TRUE(ownHost.isOwn());

    // A message cut inside its fixed header, and every shorter piece of a whole one.
    const auto whole = routeMessage({.attributes = {gatewayAttribute, oif}});
    for (size_t length = 0; length < whole.size(); ++length) {
        Bytes cut(whole.begin(), whole.begin() + length);
        // The length is made to fit the cut, so that the parser gets past the outer check and
        // meets the missing parts inside. Below four bytes there is no room for the field.
        if (cut.size() >= 4) {
            const uint32_t claimed = uint32_t(cut.size());
            std::memcpy(cut.data(), &claimed, sizeof claimed);
        }
        for (const auto& entry : entriesOf(cut, AF_INET)) EXPECT_EQ(entry.net, net("192.0.2.7", 32)) << length;
    }
}

TEST(KernelRoutesRemove, DeletesOnlyExactlyOurOwnRoute) {
    const auto host = net("192.0.2.7", 32);
    const Entry own{host, 3, router4, KernelRoutes::own | KernelRoutes::host | KernelRoutes::gateway};
    auto foreign = own;
    foreign.flags = KernelRoutes::host | KernelRoutes::gateway;
    // The own flag stays set beside `cloned`, so that flag by itself must not be enough to allow a
    // deletion.
    auto cloned = own;
    cloned.flags |= KernelRoutes::cloned;
    const Entry wider{net("192.0.2.0", 24), 3, router4, KernelRoutes::own | KernelRoutes::gateway};

    struct Case {
        const char* name;
        std::vector<Reply> replies;
        int result;
        int lookups;
    };
    // An unanswered question is repeated once. Two in a row give EAGAIN, meaning unknown, as
    // opposed to ESRCH, meaning that no such route of ours is there. A clear reply is acted on
    // after a single lookup.
    const Case cases[] = {
        {"two unanswered questions", {Reply::unanswered(), Reply::unanswered()}, EAGAIN, 2},
        {"one unanswered question, then ours", {Reply::unanswered(), Reply::routeTo(own)}, 0, 2},
        {"no route", {Reply::noRoute()}, ESRCH, 1},
        {"someone else's", {Reply::routeTo(foreign)}, ESRCH, 1},
        {"ours but cloned", {Reply::routeTo(cloned)}, ESRCH, 1},
        {"a wider route of ours", {Reply::routeTo(wider)}, ESRCH, 1},
        {"ours", {Reply::routeTo(own)}, 0, 1},
    };
    for (const auto& each : cases) {
        FakeKernelRoutes kernel;
        kernel.routes = {own};
        kernel.replies.assign(each.replies.begin(), each.replies.end());
        EXPECT_EQ(kernel.remove(host, false), each.result) << each.name;
        EXPECT_EQ(kernel.lookups, each.lookups) << each.name;
        // A refusal sends nothing, so its error comes from the lookup and not from an attempted
        // write.
        EXPECT_EQ(kernel.sent.size(), each.result == 0 ? 1u : 0u) << each.name;
    }

    // Forced: no question, and the write's own answer.
    FakeKernelRoutes kernel;
    kernel.results = {ESRCH};
    EXPECT_EQ(kernel.remove(host, true), ESRCH);
    EXPECT_EQ(kernel.lookups, 0);
    // The deletion names neither router nor interface: the destination is all the caller gives.
    EXPECT_EQ(kernel.sent, (std::vector<FakeKernelRoutes::Sent>{{KernelRoutes::Change::remove, host, std::nullopt, 0}}));
}

// Answers rule and route dumps with the given messages; the first
// `interruptions` dumps are marked as changed underway.
class ScriptedExchange final : public NetlinkKernelRoutes::Exchange {
public:
    std::vector<Bytes> rules;
    std::vector<Bytes> routes;
    int interruptions = 0;
    int failure = 0;
    // Counts attempts at a dump, since the rules are asked for first in each of them.
    int ruleDumps = 0;

    Outcome exchange(Bytes request, double, int,
                     const std::function<void(const platform::netlink::Message&)>& each) override {
        const auto type = platform::netlink::splitMessages(request).messages.at(0).type;
        // Counted before the failure and interruption checks, so that unsuccessful attempts show
        // up too.
        if (type == RTM_GETRULE) ++ruleDumps;
        if (failure != 0) return {failure, false};
        // An interrupted dump has error 0 and differs from a good one just by the flag; here it
        // also delivers no messages. One interruption is used up per request, whereas a failure
        // persists.
        if (interruptions > 0) {
            --interruptions;
            return {0, true};
        }
        for (const auto& message : type == RTM_GETRULE ? rules : routes) {
            each(platform::netlink::splitMessages(message).messages.at(0));
        }
        return {0, false};
    }
};

struct Rule {
    uint32_t priority = 0;
    uint32_t table = RT_TABLE_MAIN;
    uint32_t flags = 0;
    uint8_t sourceLength = 0;
    std::vector<Bytes> attributes = {};
};

Bytes ruleMessage(const Rule& rule) {
    fib_rule_hdr header{};
    header.family = AF_INET;
    header.action = FR_ACT_TO_TBL;
    header.flags = rule.flags;
    header.src_len = rule.sourceLength;
    // Suppression is sent as -1, none, for each rule. A case that sets its own value appends the
    // attribute a second time, and the later one has to win.
    Bytes message = netlinktest::message(RTM_NEWRULE, header,
                                         {numberAttribute<uint32_t>(FRA_PRIORITY, rule.priority),
                                          numberAttribute<uint32_t>(FRA_TABLE, rule.table),
                                          numberAttribute<int32_t>(FRA_SUPPRESS_PREFIXLEN, -1)});
    for (const auto& each : rule.attributes) message.insert(message.end(), each.begin(), each.end());
    const uint32_t length = uint32_t(message.size());
    std::memcpy(message.data(), &length, sizeof length);
    return message;
}

TEST(KernelRoutesRemove, DumpFollowsTheRulesUnmarkedTrafficMeets) {
    ScriptedExchange exchange;
    const auto oif = [](int index) { return numberAttribute<int32_t>(RTA_OIF, index); };
    // The rules are deliberately not in order of priority. The four for table 7 ask for an
    // incoming interface, a source, a mark or a user range, so they do not apply to plain unmarked
    // traffic. The inverted rule does apply: "not marked 51820" is true of traffic without a mark.
    exchange.rules = {
        ruleMessage({.priority = 32766}),
        ruleMessage({.priority = 0, .table = RT_TABLE_LOCAL}),
        ruleMessage({.priority = 100, .table = 7, .attributes = {attribute(FRA_IIFNAME, Bytes{'v', '0', 0})}}),
        ruleMessage({.priority = 101, .table = 7, .sourceLength = 24}),
        ruleMessage({.priority = 102, .table = 7, .attributes = {numberAttribute<uint32_t>(FRA_FWMARK, 9)}}),
        ruleMessage({.priority = 103, .table = 7, .attributes = {attribute(FRA_UID_RANGE, Bytes(8, 1))}}),
        ruleMessage({.priority = 32764, .attributes = {numberAttribute<int32_t>(FRA_SUPPRESS_PREFIXLEN, 0)}}),
        ruleMessage({.priority = 32765, .table = 51820, .flags = FIB_RULE_INVERT,
                     .attributes = {numberAttribute<uint32_t>(FRA_FWMARK, 51820)}}),
    };
    exchange.routes = {
        routeMessage({.prefix = 0, .destination = {}, .attributes = {attribute(RTA_GATEWAY, router4), oif(2)}}),
        routeMessage({.prefix = 24, .destination = {10, 9, 0, 0}, .protocol = RTPROT_KERNEL, .attributes = {oif(2)}}),
        routeMessage({.prefix = 0, .destination = {}, .table = 51820, .attributes = {oif(5)}}),
        routeMessage({.prefix = 32, .destination = {10, 9, 0, 1}, .type = RTN_LOCAL, .table = RT_TABLE_LOCAL,
                      .attributes = {oif(2)}}),
        routeMessage({.prefix = 8, .destination = {10, 0, 0, 0}, .table = 7, .attributes = {oif(6)}}),
    };
    NetlinkKernelRoutes routes(exchange);
    const auto entries = routes.dump(AF_INET);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<Entry>{
                            {net("10.9.0.0", 24), 2, std::nullopt, 0},
                            {net("0.0.0.0", 0), 5, std::nullopt, 0x800},
                            {net("0.0.0.0", 0), 2, router4, KernelRoutes::gateway | 0x800},
                        }));
}

TEST(KernelRoutesRemove, AnInterruptedDumpIsReadAgainThreeTimesInAll) {
    struct Case {
        int interruptions;
        int failure;
        bool read;
        int ruleDumps;
    };
    // Two interruptions leave the third attempt to succeed; a third one ends it without a result.
    // EPERM is not retried, so the rules are asked for once.
    const Case cases[] = {{0, 0, true, 1}, {2, 0, true, 3}, {3, 0, false, 3}, {0, EPERM, false, 1}};
    for (const auto& each : cases) {
        ScriptedExchange exchange;
        // No routes are scripted: an empty table that was read properly is still a result,
        // distinct from a failed dump.
        exchange.rules = {ruleMessage({.priority = 32766})};
        exchange.interruptions = each.interruptions;
        exchange.failure = each.failure;
        NetlinkKernelRoutes routes(exchange);
        EXPECT_EQ(routes.dump(AF_INET).has_value(), each.read) << each.interruptions << " " << each.failure;
        EXPECT_EQ(exchange.ruleDumps, each.ruleDumps) << each.interruptions << " " << each.failure;
    }
}

}  // namespace
