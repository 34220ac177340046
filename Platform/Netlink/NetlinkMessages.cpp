/*
 * Turns raw netlink datagrams into typed records. splitMessages cuts a datagram into messages;
 * each read function then checks a message's type, copies its fixed header and walks the
 * attributes behind it. Messages, attributes and next hops all go through walkRecords, which
 * checks each stated length against the bytes left before anything is read. A message's payload is
 * a view into the datagram, which must outlive it, while the link, address, route, rule and option
 * records own their bytes.
 */
#include "Platform/Netlink/NetlinkMessages.h"

#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace platform::netlink {
namespace {

size_t aligned(size_t length) {
    // Rounds up to a multiple of NLMSG_ALIGNTO, which is 4: 5 becomes 8, and 8 stays 8.
    return (length + NLMSG_ALIGNTO - 1) & ~size_t(NLMSG_ALIGNTO - 1);
}

template <typename Header>
std::optional<Header> fixedHeader(ByteSpan payload) {
    if (payload.size() < sizeof(Header)) return std::nullopt;
    Header header;
    // Copied because the bytes may not be aligned for the header type.
    std::memcpy(&header, payload.data(), sizeof header);
    return header;
}

// Messages, attributes and next hops are all records whose header states the
// length of the whole record, each starting at an aligned offset. Walks them
// from `offset`, giving each header and its whole record; false when one is
// cut short (its header, or the length it states, runs past the bytes left).
template <typename Header, typename Length, typename Each>
bool walkRecords(ByteSpan bytes, size_t offset, Length Header::*lengthField, const Each& each) {
    // Nothing left, or an offset past the end, counts as a complete walk, so empty input gives
    // true.
    while (offset < bytes.size()) {
        const auto header = fixedHeader<Header>(bytes.subspan(offset));
        if (!header) return false;
        const size_t length = (*header).*lengthField;
        // A length below the header size must end the walk: 0 would keep the offset in place
        // forever. Comparing with the bytes left avoids a sum that could overflow.
        if (length < sizeof(Header) || length > bytes.size() - offset) return false;
        each(*header, bytes.subspan(offset, length));
        // The last record may lack its padding: with 10 bytes left and a length of 10, the aligned
        // step of 12 is held to 10.
        offset += std::min(aligned(length), bytes.size() - offset);
    }
    return true;
}

// The fixed header of a message of one of `types`; none for other types or a
// payload too short to hold it.
template <typename Header>
std::optional<Header> headerOf(const Message& message, std::initializer_list<uint16_t> types) {
    if (std::find(types.begin(), types.end(), message.type) == types.end()) return std::nullopt;
    return fixedHeader<Header>(message.payload);
}

template <typename Number>
std::optional<Number> number(ByteSpan value) {
    // A longer value is accepted and its first bytes are used; a shorter one gives none, and the
    // caller picks the fallback.
    if (value.size() < sizeof(Number)) return std::nullopt;
    Number result;
    std::memcpy(&result, value.data(), sizeof result);
    return result;
}

std::string text(ByteSpan value) {
    // Stops at the first null byte, or takes the whole value if there is none.
    const auto end = std::find(value.begin(), value.end(), uint8_t(0));
    return std::string(value.begin(), end);
}

std::string linkKind(ByteSpan linkInfo) {
    std::string kind;
    // Link info is a nest of attributes with no header before them, hence offset 0. Without a kind
    // attribute the result is empty.
    forEachAttribute(linkInfo, 0, [&](uint16_t type, ByteSpan value) {
        if (type == IFLA_INFO_KIND) kind = text(value);
    });
    return kind;
}

// The ways of RTA_MULTIPATH: each an rtnexthop followed by its own
// attributes, all within the length it states.
std::vector<RouteRecord::NextHop> nextHops(ByteSpan value) {
    std::vector<RouteRecord::NextHop> hops;
    // The walk's result is not used: if the list is cut short, the hops before the cut are kept. A
    // hop without RTA_GATEWAY keeps an empty gateway.
    walkRecords(value, 0, &rtnexthop::rtnh_len, [&](const rtnexthop& hop, ByteSpan record) {
        RouteRecord::NextHop next{.outputIndex = hop.rtnh_ifindex, .gateway = {}};
        forEachAttribute(record, sizeof(rtnexthop), [&](uint16_t type, ByteSpan each) {
            if (type == RTA_GATEWAY) next.gateway.assign(each.begin(), each.end());
        });
        hops.push_back(std::move(next));
    });
    return hops;
}

}  // namespace

Messages splitMessages(ByteSpan datagram) {
    Messages result;
    // Messages before a cut stay in the result, and `cut` tells the caller that more was expected.
    result.cut = !walkRecords(datagram, 0, &nlmsghdr::nlmsg_len, [&](const nlmsghdr& header, ByteSpan record) {
        result.messages.push_back({header.nlmsg_type, header.nlmsg_flags, header.nlmsg_seq, header.nlmsg_pid,
                                   record.subspan(sizeof(nlmsghdr))});
    });
    return result;
}

void forEachAttribute(ByteSpan payload, size_t headerSize,
                      const std::function<void(uint16_t type, ByteSpan value)>& each) {
    // Attributes begin at the aligned end of the header. A malformed attribute ends the walk
    // without a report, after the earlier ones have been passed on.
    walkRecords(payload, aligned(headerSize), &nlattr::nla_len, [&](const nlattr& attribute, ByteSpan record) {
        // The top bits of the type are flags for nesting and byte order; with them left in, the
        // comparisons with plain attribute types would fail.
        each(attribute.nla_type & NLA_TYPE_MASK, record.subspan(sizeof(nlattr)));
    });
}

std::optional<int> errorOf(const Message& message) {
    if (message.type != NLMSG_ERROR) return std::nullopt;
    const auto error = number<int32_t>(message.payload);
    if (!error) return std::nullopt;
    // The kernel sends errno values negated: -13 becomes 13, and 0, an acknowledgement, stays 0.
    // INT32_MIN has no positive counterpart, so it becomes the largest int.
    return *error == INT32_MIN ? INT32_MAX : -*error;
}

std::optional<LinkRecord> readLink(const Message& message) {
    // New and deleted links give the same kind of record; the message type tells them apart. The
    // same goes for addresses and routes.
    const auto header = headerOf<ifinfomsg>(message, {RTM_NEWLINK, RTM_DELLINK});
    if (!header) return std::nullopt;
    LinkRecord link;
    link.index = header->ifi_index;
    link.type = header->ifi_type;
    link.flags = header->ifi_flags;
    forEachAttribute(message.payload, sizeof(ifinfomsg), [&](uint16_t type, ByteSpan value) {
        if (type == IFLA_IFNAME) link.name = text(value);
        if (type == IFLA_ADDRESS) link.addressLength = value.size();
        if (type == IFLA_LINKINFO) link.kind = linkKind(value);
    });
    return link;
}

std::optional<AddressRecord> readAddress(const Message& message) {
    const auto header = headerOf<ifaddrmsg>(message, {RTM_NEWADDR, RTM_DELADDR});
    if (!header) return std::nullopt;
    AddressRecord address;
    address.family = header->ifa_family;
    address.index = int(header->ifa_index);
    address.prefixLength = header->ifa_prefixlen;
    Bytes local;
    forEachAttribute(message.payload, sizeof(ifaddrmsg), [&](uint16_t type, ByteSpan value) {
        if (type == IFA_ADDRESS) address.address.assign(value.begin(), value.end());
        if (type == IFA_LOCAL) local.assign(value.begin(), value.end());
    });
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the link's own.
    // Keeping the local one aside lets it win whichever attribute comes first.
    if (!local.empty()) address.address = std::move(local);
    return address;
}

std::optional<RouteRecord> readRoute(const Message& message) {
    const auto header = headerOf<rtmsg>(message, {RTM_NEWROUTE, RTM_DELROUTE});
    if (!header) return std::nullopt;
    RouteRecord route;
    route.family = header->rtm_family;
    route.destinationLength = header->rtm_dst_len;
    // The header field has one byte, so a table such as 1000 arrives in RTA_TABLE, which replaces
    // this value below. Without a readable attribute the header's value stands.
    route.table = header->rtm_table;
    route.protocol = header->rtm_protocol;
    route.scope = header->rtm_scope;
    route.type = header->rtm_type;
    route.flags = header->rtm_flags;
    forEachAttribute(message.payload, sizeof(rtmsg), [&](uint16_t type, ByteSpan value) {
        switch (type) {
        case RTA_DST: route.destination.assign(value.begin(), value.end()); break;
        case RTA_GATEWAY:
            route.hasGateway = true;
            route.gateway.assign(value.begin(), value.end());
            break;
        // The gateway may be of another address family than the route; just its presence is
        // recorded, and its bytes are not copied.
        case RTA_VIA: route.hasGateway = true; break;
        case RTA_MULTIPATH:
            route.hasGateway = true;
            route.nextHops = nextHops(value);
            break;
        case RTA_OIF: route.outputIndex = number<int32_t>(value).value_or(0); break;
        case RTA_TABLE: route.table = number<uint32_t>(value).value_or(route.table); break;
        case RTA_PRIORITY: route.priority = number<uint32_t>(value).value_or(0); break;
        default: break;
        }
    });
    return route;
}

std::optional<RuleRecord> readRule(const Message& message) {
    // Deleted rules are not read: RTM_DELRULE gives none.
    const auto header = headerOf<fib_rule_hdr>(message, {RTM_NEWRULE});
    if (!header) return std::nullopt;
    RuleRecord rule;
    rule.family = header->family;
    rule.table = header->table;
    rule.action = header->action;
    rule.flags = header->flags;
    rule.sourceLength = header->src_len;
    rule.destinationLength = header->dst_len;
    forEachAttribute(message.payload, sizeof(fib_rule_hdr), [&](uint16_t type, ByteSpan value) {
        switch (type) {
        case FRA_PRIORITY: rule.priority = number<uint32_t>(value).value_or(0); break;
        case FRA_TABLE: rule.table = number<uint32_t>(value).value_or(rule.table); break;
        case FRA_FWMARK: rule.mark = number<uint32_t>(value).value_or(0); break;
        case FRA_FWMASK: rule.markMask = number<uint32_t>(value).value_or(0); break;
        // For interface names and user ranges the record says just that the rule has such a
        // condition, not its value.
        case FRA_IIFNAME: rule.matchesInput = true; break;
        case FRA_OIFNAME: rule.matchesOutput = true; break;
        case FRA_UID_RANGE: rule.matchesUsers = true; break;
        case FRA_SUPPRESS_PREFIXLEN:
            // The kernel states it on every rule, as -1 where it is not set.
            if (const auto length = number<int32_t>(value); length && *length >= 0) {
                // 0 is a real setting, which suppresses default routes, so it must stay distinct
                // from unset.
                rule.suppressPrefixLength = uint32_t(*length);
            }
            break;
        default: break;
        }
    });
    return rule;
}

std::optional<UserOptionsRecord> readUserOptions(const Message& message) {
    const auto header = headerOf<nduseroptmsg>(message, {RTM_NEWNDUSEROPT});
    if (!header) return std::nullopt;
    const auto options = message.payload.subspan(sizeof(nduseroptmsg));
    // The header states how many option bytes follow. If it claims 24 and 16 are left, the message
    // is refused; bytes beyond the stated length are left out.
    if (header->nduseropt_opts_len > options.size()) return std::nullopt;
    return UserOptionsRecord{.family = header->nduseropt_family, .index = header->nduseropt_ifindex,
                             .icmpType = header->nduseropt_icmp_type,
                             .options = Bytes(options.begin(), options.begin() + header->nduseropt_opts_len)};
}

}  // namespace platform::netlink
