/*
 * Layers small builders: `attribute` makes one padded attribute, `message` puts a netlink header
 * and a fixed header before a list of them, and `link`, `route` and `address` fill in typical
 * messages. `join` puts several messages into one datagram. An empty `Bytes` in an attribute list
 * adds nothing, which is how optional attributes are left out.
 */
#pragma once

// Builds rtnetlink datagrams as the kernel writes them, for the readers'
// tests, the routing socket's fake reader and the fuzzing seeds.

// net/if.h first: glibc then keeps the kernel headers from redefining its types.
#include <net/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/Data/Bytes.h"

namespace netlinktest {

using platform::Bytes;

// Rounds up to a multiple of 4, so 9 becomes 12.
inline size_t aligned(size_t length) { return NLMSG_ALIGN(length); }

// Messages are sized once and filled in place: GCC 12 at -O3 misreads vectors
// grown by insert after a header as overflowing copies.
inline Bytes attribute(uint16_t type, platform::ByteSpan value) {
    // The header holds the length without padding, while the buffer includes it: a 5-byte value
    // gives a length of 9 in 12 bytes, the last 3 zero.
    const nlattr header{uint16_t(sizeof(nlattr) + value.size()), type};
    Bytes out(aligned(sizeof header + value.size()));
    std::memcpy(out.data(), &header, sizeof header);
    std::copy(value.begin(), value.end(), out.begin() + std::ptrdiff_t(sizeof header));
    return out;
}

inline Bytes textAttribute(uint16_t type, const std::string& text) {
    // The extra byte takes in the terminating zero of `c_str()`.
    return attribute(type, platform::ByteSpan(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
}

template <typename Number>
Bytes numberAttribute(uint16_t type, Number value) {
    // The number's bytes go in as they lie in memory, in host byte order.
    return attribute(type, platform::ByteSpan(reinterpret_cast<const uint8_t*>(&value), sizeof value));
}

// A message of the given type with a fixed header and attributes.
template <typename Header>
Bytes message(uint16_t type, const Header& header, std::initializer_list<Bytes> attributes = {},
              uint16_t flags = 0, uint32_t sequence = 0) {
    // Attributes begin after the padded fixed header: an `ifinfomsg` of 16 bytes after the 16 of
    // `nlmsghdr` puts them at 32. They arrive already padded, so they are simply laid end to end.
    const size_t attributesAt = sizeof(nlmsghdr) + aligned(sizeof header);
    size_t size = attributesAt;
    for (const auto& each : attributes) size += each.size();
    const nlmsghdr top{uint32_t(size), type, flags, sequence, 0};
    Bytes out(size);
    std::memcpy(out.data(), &top, sizeof top);
    std::memcpy(out.data() + sizeof top, &header, sizeof header);
    auto at = out.begin() + std::ptrdiff_t(attributesAt);
    for (const auto& each : attributes) at = std::copy(each.begin(), each.end(), at);
    return out;
}

inline Bytes link(int index, const std::string& name, uint16_t type, uint32_t flags, size_t addressLength,
                  const std::string& kind = "", uint16_t messageType = RTM_NEWLINK) {
    ifinfomsg header{};
    header.ifi_index = index;
    header.ifi_type = type;
    header.ifi_flags = flags;
    // A nested attribute: the kind's whole attribute is the value of the outer one. The kind "wg"
    // takes 8 bytes inside, 12 in all.
    Bytes linkInfo = kind.empty() ? Bytes{} : attribute(IFLA_LINKINFO, textAttribute(IFLA_INFO_KIND, kind));
    Bytes address = addressLength == 0 ? Bytes{} : attribute(IFLA_ADDRESS, Bytes(addressLength, 0x02));
    return message(messageType, header, {textAttribute(IFLA_IFNAME, name), address, linkInfo});
}

inline Bytes route(uint16_t messageType, uint8_t protocol, int destinationLength, bool gateway,
                   uint16_t flags = 0) {
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = uint8_t(destinationLength);
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = protocol;
    header.rtm_type = RTN_UNICAST;
    const Bytes destination{192, 0, 2, 7};
    const Bytes router{10, 9, 0, 254};
    // Table 51820 does not fit the header's 8-bit field, so it travels in `RTA_TABLE` while the
    // header says main. The message has 52 bytes, or 60 with a gateway.
    return message(messageType, header,
                   {attribute(RTA_DST, destination), gateway ? attribute(RTA_GATEWAY, router) : Bytes{},
                    numberAttribute<int32_t>(RTA_OIF, 2), numberAttribute<uint32_t>(RTA_TABLE, 51820)},
                   flags);
}

inline Bytes address(uint16_t messageType, int index) {
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = 24;
    header.ifa_index = uint32_t(index);
    return message(messageType, header, {attribute(IFA_ADDRESS, Bytes{10, 9, 0, 1})});
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    // Messages built from padded attributes end on a multiple of 4, so the next header starts
    // aligned without filler.
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace netlinktest
