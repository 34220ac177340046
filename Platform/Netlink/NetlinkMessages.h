#pragma once

// Bounds-checked readers of rtnetlink messages. Every reader takes bytes that
// came from the kernel (or a fuzzer), never trusts a length field beyond the
// bytes at hand and copies what it reads, so buffers need no alignment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform::netlink {

// One message of a datagram; `payload` points into the datagram.
struct Message {
    uint16_t type = 0;
    uint16_t flags = 0;
    uint32_t sequence = 0;
    uint32_t portID = 0;
    ByteSpan payload;
};

// The messages of one datagram, in order. `cut` is set when the datagram
// ended inside a header or a message claimed more bytes than were left; the
// messages before that point are still given.
struct Messages {
    std::vector<Message> messages;
    bool cut = false;
};
Messages splitMessages(ByteSpan datagram);

// The attributes after a fixed header of `headerSize` bytes, in order; the
// type has its nesting and byte-order bits cleared. An attribute that runs
// past the payload ends the walk.
void forEachAttribute(ByteSpan payload, size_t headerSize,
                      const std::function<void(uint16_t type, ByteSpan value)>& each);

// The error number of an NLMSG_ERROR message (0 for an acknowledgement), as
// a positive errno; none when the message is no error message or too short.
std::optional<int> errorOf(const Message& message);

// RTM_NEWLINK / RTM_DELLINK.
struct LinkRecord {
    int index = 0;
    std::string name;
    uint16_t type = 0;           // ARPHRD_*
    uint32_t flags = 0;          // IFF_*
    size_t addressLength = 0;    // bytes of IFLA_ADDRESS; 0 without one
    std::string kind;            // IFLA_INFO_KIND ("veth", "tun", "bridge" ...); empty without one

    bool operator==(const LinkRecord&) const = default;
};
std::optional<LinkRecord> readLink(const Message& message);

// RTM_NEWADDR / RTM_DELADDR.
struct AddressRecord {
    int family = 0;
    int index = 0;
    int prefixLength = 0;
    Bytes address;  // IFA_LOCAL when given (the own end of a point-to-point link), else IFA_ADDRESS

    bool operator==(const AddressRecord&) const = default;
};
std::optional<AddressRecord> readAddress(const Message& message);

// RTM_NEWROUTE / RTM_DELROUTE.
struct RouteRecord {
    int family = 0;
    int destinationLength = 0;
    uint32_t table = 0;      // RTA_TABLE when given, else rtm_table
    uint8_t protocol = 0;    // RTPROT_*
    uint8_t scope = 0;
    uint8_t type = 0;        // RTN_*
    uint32_t flags = 0;      // RTM_F_*
    Bytes destination;       // empty for a default route
    bool hasGateway = false; // RTA_GATEWAY, RTA_VIA or next hops
    int outputIndex = 0;     // RTA_OIF; 0 without one

    // One way of a multipath route.
    struct NextHop {
        int outputIndex = 0;
        Bytes gateway;  // its RTA_GATEWAY; empty without one

        bool operator==(const NextHop&) const = default;
    };

    Bytes gateway;                 // RTA_GATEWAY; empty without one
    uint32_t priority = 0;         // RTA_PRIORITY, the metric
    std::vector<NextHop> nextHops; // RTA_MULTIPATH, in order; a way cut short ends the list

    bool operator==(const RouteRecord&) const = default;
};
std::optional<RouteRecord> readRoute(const Message& message);

// RTM_NEWRULE: one policy routing rule.
struct RuleRecord {
    int family = 0;
    uint32_t priority = 0;
    uint32_t table = 0;            // FRA_TABLE when given, else the header's
    uint8_t action = 0;            // FR_ACT_*
    uint32_t flags = 0;            // FIB_RULE_* (FIB_RULE_INVERT)
    int sourceLength = 0;
    int destinationLength = 0;
    uint32_t mark = 0;             // FRA_FWMARK
    uint32_t markMask = 0;         // FRA_FWMASK
    bool matchesInput = false;     // FRA_IIFNAME
    bool matchesOutput = false;    // FRA_OIFNAME
    bool matchesUsers = false;     // FRA_UID_RANGE
    std::optional<uint32_t> suppressPrefixLength;  // FRA_SUPPRESS_PREFIXLEN when set

    bool matchesMark() const { return mark != 0 || markMask != 0; }
    bool operator==(const RuleRecord&) const = default;
};
std::optional<RuleRecord> readRule(const Message& message);

// RTM_NEWNDUSEROPT: options of a router advertisement handed to user space.
struct UserOptionsRecord {
    int family = 0;
    int index = 0;
    uint8_t icmpType = 0;
    Bytes options;  // the ND options, each a type, a length in units of 8 bytes and its data

    bool operator==(const UserOptionsRecord&) const = default;
};
std::optional<UserOptionsRecord> readUserOptions(const Message& message);

}  // namespace platform::netlink
