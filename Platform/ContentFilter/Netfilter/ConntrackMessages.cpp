/*
 * Translates between conntrack netlink messages and the program's own `Entry` and `Key`. Reading
 * starts at `readEntry`, which checks message type, size and family, then walks the attributes and
 * hands nested ones to the helpers. Each helper checks a value's size before using it. Writing
 * goes through a `Writer` that `dumpMarked` and `lookUp` fill and finish. Numbers travel in
 * network byte order both ways, and nothing here keeps state between calls.
 */
#include "Platform/ContentFilter/Netfilter/ConntrackMessages.h"

// The C library's headers first: the kernel's then leave out what they define.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include <algorithm>

#include "Platform/ContentFilter/Netfilter/NetfilterMessages.h"

namespace platform::ConntrackMessages {

namespace {

// Every nfnetlink message opens with this header; its first byte is the address family, and the
// attributes follow it.
constexpr size_t generalHeaderSize = sizeof(nfgenmsg);

// The subsystem sits in the high byte and the message in the low one: subsystem 1 with message 2
// (delete) gives 0x0102.
uint16_t conntrackMessageType(uint8_t message) {
    return static_cast<uint16_t>(NFNL_SUBSYS_CTNETLINK << 8 | message);
}

// Most significant byte first: 01 BB gives 1 * 256 + 187 = 443. Empty input gives 0, and more than
// eight bytes would push the first ones out, so callers check the size beforehand.
uint64_t bigNumber(ByteSpan value) {
    uint64_t number = 0;
    for (uint8_t byte : value) number = number << 8 | byte;
    return number;
}

std::optional<uint64_t> bigOfSize(ByteSpan value, size_t size) {
    if (value.size() != size) return std::nullopt;
    return bigNumber(value);
}

// Any family but `AF_INET` counts as IPv6 here; `readEntry` rejects other families before it gets
// this far.
size_t addressSize(int family) {
    return family == AF_INET ? 4 : 16;
}

// Records which required parts arrived, because a key's default values cannot be told from parts
// that were read.
struct TupleReading {
    bool source = false;
    bool destination = false;
    bool protocol = false;
};

// CTA_TUPLE_ORIG: addresses, protocol and ports. Ports are left 0 for
// protocols without them.
bool readTuple(ByteSpan tuple, int family, FlowEngine::Key& key) {
    TupleReading read;
    size_t length = addressSize(family);
    // The exact size check bounds the copy: an IPv4 address fills the first 4 bytes of `into` and
    // leaves the others as they were.
    auto address = [&](ByteSpan value, FlowEngine::Address& into) {
        if (value.size() != length) return false;
        std::copy(value.begin(), value.end(), into.begin());
        return true;
    };
    netlink::forEachAttribute(tuple, 0, [&](uint16_t type, ByteSpan value) {
        if (type == CTA_TUPLE_IP) {
            netlink::forEachAttribute(value, 0, [&](uint16_t ipType, ByteSpan ip) {
                // The header's family picks the attribute pair, so an IPv6 address inside an IPv4
                // entry is passed over.
                bool v4 = family == AF_INET;
                if (ipType == (v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC)) read.source = address(ip, key.local);
                if (ipType == (v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST)) read.destination = address(ip, key.remote);
            });
        } else if (type == CTA_TUPLE_PROTO) {
            netlink::forEachAttribute(value, 0, [&](uint16_t protoType, ByteSpan proto) {
                if (protoType == CTA_PROTO_NUM && proto.size() == 1) {
                    key.protocol = proto[0];
                    read.protocol = true;
                }
                if (protoType == CTA_PROTO_SRC_PORT && proto.size() == 2) key.localPort = uint16_t(bigNumber(proto));
                if (protoType == CTA_PROTO_DST_PORT && proto.size() == 2) key.remotePort = uint16_t(bigNumber(proto));
            });
        }
    });
    // Ports are not required, so an ICMP entry still counts as whole.
    return read.source && read.destination && read.protocol;
}

// The state lies two levels deep, under the TCP part of the protocol information. Entries of other
// protocols have no such part and yield nothing.
std::optional<uint8_t> tcpStateOf(ByteSpan protocolInformation) {
    std::optional<uint8_t> state;
    netlink::forEachAttribute(protocolInformation, 0, [&](uint16_t type, ByteSpan tcp) {
        if (type != CTA_PROTOINFO_TCP) return;
        netlink::forEachAttribute(tcp, 0, [&](uint16_t tcpType, ByteSpan value) {
            if (tcpType == CTA_PROTOINFO_TCP_STATE && value.size() == 1) state = value[0];
        });
    });
    return state;
}

std::optional<uint64_t> bytesOf(ByteSpan counters) {
    std::optional<uint64_t> bytes;
    netlink::forEachAttribute(counters, 0, [&](uint16_t type, ByteSpan value) {
        // Old kernels counted in 32 bits.
        if (type == CTA_COUNTERS_BYTES) bytes = bigOfSize(value, 8);
        // The 64-bit count wins in either order: it overwrites a 32-bit one read earlier, and
        // `!bytes` keeps a later 32-bit one from replacing it.
        if (type == CTA_COUNTERS32_BYTES && !bytes) bytes = bigOfSize(value, 4);
    });
    return bytes;
}

}  // namespace

std::optional<Entry> readEntry(const netlink::Message& message) {
    // The kernel uses the "new" type for updates and for the answers to dumps and lookups too, so
    // `created` does not mean the connection is new.
    bool created = message.type == conntrackMessageType(IPCTNL_MSG_CT_NEW);
    bool destroyed = message.type == conntrackMessageType(IPCTNL_MSG_CT_DELETE);
    // This size check must come before the family byte is read and before attributes are walked
    // from behind the header.
    if ((!created && !destroyed) || message.payload.size() < generalHeaderSize) return std::nullopt;
    int family = message.payload[0];
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    Entry entry;
    entry.key.family = family;
    entry.destroyed = destroyed;
    bool tuple = false;
    netlink::forEachAttribute(message.payload, generalHeaderSize, [&](uint16_t type, ByteSpan value) {
        switch (type) {
            case CTA_TUPLE_ORIG: tuple = readTuple(value, family, entry.key); break;
            // A missing or wrongly sized id or mark reads as 0 and does not reject the entry; only
            // the tuple is required.
            case CTA_ID: entry.id = static_cast<uint32_t>(bigOfSize(value, 4).value_or(0)); break;
            case CTA_MARK: entry.mark = static_cast<uint32_t>(bigOfSize(value, 4).value_or(0)); break;
            case CTA_PROTOINFO: entry.tcpState = tcpStateOf(value); break;
            // The original direction runs from `key.local` to `key.remote`, so its counter is the
            // outbound one and the reply counter the inbound one.
            case CTA_COUNTERS_ORIG: entry.outboundBytes = bytesOf(value); break;
            case CTA_COUNTERS_REPLY: entry.inboundBytes = bytesOf(value); break;
            default: break;
        }
    });
    if (!tuple) return std::nullopt;
    return entry;
}

Bytes dumpMarked(uint32_t bits) {
    NetfilterMessages::Writer writer(conntrackMessageType(IPCTNL_MSG_CT_GET), NLM_F_REQUEST | NLM_F_DUMP, AF_UNSPEC,
                                     0, 0);
    // The kernel keeps entries where `(mark & mask) == value`. With `bits` 0x5, mark 0x7 passes
    // and 0x4 does not; with `bits` 0 every entry would pass.
    writer.bigU32Attribute(CTA_MARK, bits);
    writer.bigU32Attribute(CTA_MARK_MASK, bits);
    return writer.finish();
}

Bytes lookUp(const FlowEngine::Key& key) {
    // Without the dump flag the kernel looks up the single entry of the tuple.
    NetfilterMessages::Writer writer(conntrackMessageType(IPCTNL_MSG_CT_GET), NLM_F_REQUEST,
                                     static_cast<uint8_t>(key.family), 0, 0);
    size_t length = addressSize(key.family);
    bool v4 = key.family == AF_INET;
    auto tuple = writer.beginNested(CTA_TUPLE_ORIG);
    auto ip = writer.beginNested(CTA_TUPLE_IP);
    writer.attribute(v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, key.local.data(), length);
    writer.attribute(v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, key.remote.data(), length);
    // Nested attributes close innermost first, since each one's length covers what was written
    // inside it.
    writer.endNested(ip);
    auto proto = writer.beginNested(CTA_TUPLE_PROTO);
    writer.attribute(CTA_PROTO_NUM, &key.protocol, 1);
    // Network order, matching what `readTuple` expects: port 443 goes out as 01 BB.
    uint16_t ports[] = {htons(key.localPort), htons(key.remotePort)};
    writer.attribute(CTA_PROTO_SRC_PORT, &ports[0], 2);
    writer.attribute(CTA_PROTO_DST_PORT, &ports[1], 2);
    writer.endNested(proto);
    writer.endNested(tuple);
    return writer.finish();
}

}  // namespace platform::ConntrackMessages
