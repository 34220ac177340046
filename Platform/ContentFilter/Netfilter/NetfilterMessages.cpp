/*
 * Turns datagrams from the netfilter queue into packets the flow engine can judge, and builds the
 * netlink messages that bind queues and settle those packets. Reading takes three steps: `split`
 * cuts a datagram into messages, `readPacket` collects one message's attributes, and `readHeaders`
 * walks the IP and transport headers in its payload. Writing goes through `Writer`, which leaves a
 * message's length open until `finish` fills it in. Netlink's own lengths and types are in host
 * byte order, while queue numbers, ids, marks and packet headers are big-endian, so each field
 * needs the matching helper.
 */
#include "Platform/ContentFilter/Netfilter/NetfilterMessages.h"

// The C library's headers first: the kernel's then leave out what they define.
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"

namespace platform::NetfilterMessages {

namespace {

// The two headers take 16 and 4 bytes, so a message's first attribute starts at offset 20.
constexpr size_t headerSize = sizeof(nlmsghdr) + sizeof(nfgenmsg);

// Rounds up to netlink's step of 4 bytes: 9 becomes 12, and 12 stays 12.
size_t aligned(size_t length) {
    return (length + 3) & ~size_t{3};
}

// Copies the bytes, since a field may not be aligned for its type. Like the readers below, it
// checks no bounds: callers compare sizes first.
uint16_t hostU16(ByteSpan bytes, size_t at) {
    uint16_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint32_t hostU32(ByteSpan bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint16_t bigU16(ByteSpan bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a plain int,
// would reach the sign bit.
uint32_t bigU32(ByteSpan bytes, size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

uint16_t queueMessageType(uint8_t message) {
    return static_cast<uint16_t>(NFNL_SUBSYS_QUEUE << 8 | message);
}

Writer queueWriter(uint8_t message, uint16_t flags, uint16_t queue, uint32_t sequence, Bytes before = {}) {
    return Writer(std::move(before), queueMessageType(message), flags, AF_UNSPEC, queue, sequence);
}

// Binding sends a command and parameters, unbinding only the command, and a changed binding only
// the parameters, which repeat the copy range and mode used at binding. The request asks for an
// acknowledgement, so the kernel answers success as well as failure.
Bytes configure(uint16_t queue, std::optional<uint8_t> command, uint32_t sequence, std::optional<Binding> binding) {
    auto writer = queueWriter(NFQNL_MSG_CONFIG, NLM_F_REQUEST | NLM_F_ACK, queue, sequence);
    if (command) {
        nfqnl_msg_config_cmd cmd{};
        cmd.command = *command;
        writer.attribute(NFQA_CFG_CMD, &cmd, sizeof cmd);
    }
    if (binding) {
        nfqnl_msg_config_params params{};
        params.copy_range = htonl(65535);
        params.copy_mode = NFQNL_COPY_PACKET;
        writer.attribute(NFQA_CFG_PARAMS, &params, sizeof params);
        // The mask names the flags this message decides and `flags` gives their values. A flag in
        // the mask but not in `flags` is turned off, which is how `changeBinding` can end failing
        // open.
        uint32_t mask = NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_CONNTRACK;
        uint32_t flags = NFQA_CFG_F_UID_GID | NFQA_CFG_F_GSO;
        if (binding->failOpen) flags |= NFQA_CFG_F_FAIL_OPEN;
        if (binding->conntrack) flags |= NFQA_CFG_F_CONNTRACK;
        writer.bigU32Attribute(NFQA_CFG_MASK, mask);
        writer.bigU32Attribute(NFQA_CFG_FLAGS, flags);
    }
    return writer.finish();
}

// --- Reading the IP headers.

struct Transport {
    uint8_t protocol = 0;
    size_t start = 0;  // of the transport header
    // Can lie beyond the bytes at hand when the kernel cut the packet short; `readHeaders`
    // compares the two.
    size_t end = 0;    // of the packet, as its IP header says
};

std::optional<Transport> readIPv4(ByteSpan packet) {
    if (packet.size() < 20) return std::nullopt;
    // The low four bits count words of 4 bytes: a first byte of 0x45 gives 20, the shortest header
    // allowed.
    size_t headerLength = size_t(packet[0] & 0x0f) * 4;
    size_t total = bigU16(packet, 2);
    // Fragments carry no whole transport header; local traffic is seen whole.
    bool fragment = (bigU16(packet, 6) & 0x3fff) != 0;
    if (headerLength < 20 || total < headerLength || packet.size() < headerLength || fragment) return std::nullopt;
    return Transport{packet[9], headerLength, total};
}

// Follows the chain of extension headers to the first one that is not an extension, and takes that
// as the transport protocol.
std::optional<Transport> readIPv6(ByteSpan packet, uint32_t wholeLength) {
    if (packet.size() < 40) return std::nullopt;
    size_t payload = bigU16(packet, 4);
    // A jumbo packet of GSO says 0 here: the queue's length holds.
    size_t end = payload == 0 ? std::max<size_t>(wholeLength, 40) : 40 + payload;
    // `next` names the kind of header that starts at `at`; both move on together. Each step adds
    // at least 8 bytes and must stay within the packet, so the loop ends.
    uint8_t next = packet[6];
    size_t at = 40;
    while (true) {
        size_t length;
        switch (next) {
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS:
                if (packet.size() < at + 2) return std::nullopt;
                // The length byte leaves out the first 8 bytes: 0 means 8 bytes, 2 means 24.
                length = (size_t(packet[at + 1]) + 1) * 8;
                break;
            case IPPROTO_AH:
                if (packet.size() < at + 2) return std::nullopt;
                // The authentication header counts in words of 4 bytes, less two: 4 means 24
                // bytes.
                length = (size_t(packet[at + 1]) + 2) * 4;
                break;
            case IPPROTO_FRAGMENT: return std::nullopt;
            default: return at > end ? std::nullopt : std::optional<Transport>(Transport{next, at, end});
        }
        if (packet.size() < at + length) return std::nullopt;
        next = packet[at];
        at += length;
    }
}

}  // namespace

// The spans point into `datagram`, so its buffer must outlive them. A bad length ends the walk,
// but the messages before it are still answered.
std::vector<ByteSpan> split(ByteSpan datagram) {
    std::vector<ByteSpan> messages;
    size_t at = 0;
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        uint32_t length = hostU32(datagram, at);
        if (length < sizeof(nlmsghdr) || length > datagram.size() - at) break;
        messages.push_back(datagram.subspan(at, length));
        // The last message may come without its padding. The limit keeps `at` from passing the
        // end, where the unsigned subtraction in the loop's condition would wrap round.
        at += std::min<size_t>(aligned(length), datagram.size() - at);
    }
    return messages;
}

// Copies what it keeps, so the answer may outlive the datagram. A malformed attribute length
// refuses the whole message, while an optional value that is too short is passed over and its
// field keeps its default.
std::optional<QueuedPacket> readPacket(ByteSpan message) {
    if (message.size() < headerSize) return std::nullopt;
    if (hostU16(message, 4) != queueMessageType(NFQNL_MSG_PACKET)) return std::nullopt;
    QueuedPacket packet;
    packet.queue = bigU16(message, sizeof(nlmsghdr) + 2);
    bool described = false;
    std::optional<uint32_t> captured;
    for (size_t at = headerSize; message.size() - at >= NLA_HDRLEN;) {
        size_t length = hostU16(message, at);
        // The top bits of the type are flags for nesting and byte order, not part of the
        // attribute's number.
        uint16_t type = hostU16(message, at + 2) & NLA_TYPE_MASK;
        if (length < NLA_HDRLEN || length > message.size() - at) return std::nullopt;
        auto value = message.subspan(at + NLA_HDRLEN, length - NLA_HDRLEN);
        switch (type) {
            case NFQA_PACKET_HDR:
                if (value.size() < sizeof(nfqnl_msg_packet_hdr)) return std::nullopt;
                packet.id = bigU32(value, 0);
                // The hook follows the 4-byte id and a 2-byte protocol.
                packet.hook = value[6];
                described = true;
                break;
            case NFQA_MARK:
                if (value.size() >= 4) packet.mark = bigU32(value, 0);
                break;
            case NFQA_UID:
                if (value.size() >= 4) packet.uid = bigU32(value, 0);
                break;
            case NFQA_GID:
                if (value.size() >= 4) packet.gid = bigU32(value, 0);
                break;
            case NFQA_SKB_INFO:
                if (value.size() >= 4) packet.gso = (bigU32(value, 0) & NFQA_SKB_GSO) != 0;
                break;
            case NFQA_CAP_LEN:
                if (value.size() >= 4) captured = bigU32(value, 0);
                break;
            case NFQA_PAYLOAD: packet.payload.assign(value.begin(), value.end()); break;
            default: break;
        }
        at += std::min<size_t>(aligned(length), message.size() - at);
    }
    // Without the packet header there is no id, and no verdict could name the packet.
    if (!described) return std::nullopt;
    // The kernel names the whole length only when it cut the packet short.
    packet.length = std::max<uint32_t>(captured.value_or(0), static_cast<uint32_t>(packet.payload.size()));
    return packet;
}

std::optional<FlowEngine::Packet> readHeaders(const QueuedPacket& queued) {
    ByteSpan bytes = queued.payload;
    if (bytes.empty()) return std::nullopt;
    FlowEngine::Packet packet;
    std::optional<Transport> transport;
    if (bytes[0] >> 4 == 4) {
        transport = readIPv4(bytes);
        if (!transport) return std::nullopt;
        packet.family = AF_INET;
        std::copy_n(bytes.begin() + 12, 4, packet.source.begin());
        std::copy_n(bytes.begin() + 16, 4, packet.destination.begin());
    } else if (bytes[0] >> 4 == 6) {
        transport = readIPv6(bytes, queued.length);
        if (!transport) return std::nullopt;
        packet.family = AF_INET6;
        std::copy_n(bytes.begin() + 8, 16, packet.source.begin());
        std::copy_n(bytes.begin() + 24, 16, packet.destination.begin());
    } else {
        return std::nullopt;
    }
    packet.id = queued.id;
    // Every other hook counts as inbound.
    packet.outbound = queued.hook == NF_INET_LOCAL_OUT;
    packet.mark = queued.mark;
    packet.uid = queued.uid;
    packet.protocol = transport->protocol;

    size_t dataStart = transport->start;
    if (packet.protocol == IPPROTO_TCP || packet.protocol == IPPROTO_UDP) {
        size_t minimum = packet.protocol == IPPROTO_TCP ? 20 : 8;
        // Both tests are needed: the header must be among the bytes at hand and also within the
        // length the IP header states. For other protocols the ports stay unset and everything
        // after the IP headers is payload.
        if (bytes.size() < dataStart + minimum || transport->end < dataStart + minimum) return std::nullopt;
        packet.sourcePort = bigU16(bytes, dataStart);
        packet.destinationPort = bigU16(bytes, dataStart + 2);
        if (packet.protocol == IPPROTO_TCP) {
            // The high four bits count words of 4 bytes: 0x80 gives 32, which is 20 bytes and 12
            // of options.
            size_t headerLength = size_t(bytes[dataStart + 12] >> 4) * 4;
            if (headerLength < 20 || bytes.size() < dataStart + headerLength || transport->end < dataStart + headerLength) {
                return std::nullopt;
            }
            packet.sequence = bigU32(bytes, dataStart + 4);
            uint8_t flags = bytes[dataStart + 13];
            packet.fin = flags & 0x01;
            packet.syn = flags & 0x02;
            packet.rst = flags & 0x04;
            packet.ack = flags & 0x10;
            dataStart += headerLength;
        } else {
            dataStart += 8;
        }
    }
    // Bytes beyond the length the IP header states are not payload and are left out.
    size_t present = std::min(bytes.size(), transport->end);
    if (present > dataStart) packet.payload.assign(bytes.begin() + dataStart, bytes.begin() + present);
    packet.cut = present < transport->end;
    // Zeros stand in for the missing bytes so that the payload keeps its true size. With 40 bytes
    // of headers, a stated length of 1500 and 1000 bytes at hand, 960 are copied and 500 zeros
    // follow.
    if (packet.cut) packet.payload.resize(transport->end - dataStart, 0);
    return packet;
}

Writer::Writer(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceID, uint32_t sequence)
    : Writer(Bytes{}, type, flags, family, resourceID, sequence) {}

// `start` is taken from `bytes` after the move, which relies on `bytes` being declared first in
// the class.
Writer::Writer(Bytes before, uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceID, uint32_t sequence)
    : bytes(std::move(before)), start(bytes.size()) {
    bytes.resize(start + headerSize);
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::memcpy(bytes.data() + start, &header, sizeof header);
    nfgenmsg general{};
    general.nfgen_family = family;
    general.version = NFNETLINK_V0;
    general.res_id = htons(resourceID);
    std::memcpy(bytes.data() + start + sizeof header, &general, sizeof general);
}

// The stated length leaves out the padding, though the room includes it: a 5-byte value states 9
// and takes 12, the rest zero.
void Writer::attribute(uint16_t type, const void* value, size_t length) {
    nlattr attribute{static_cast<uint16_t>(NLA_HDRLEN + length), type};
    size_t at = bytes.size();
    bytes.resize(at + aligned(NLA_HDRLEN + length), 0);
    std::memcpy(bytes.data() + at, &attribute, sizeof attribute);
    if (length > 0) std::memcpy(bytes.data() + at + NLA_HDRLEN, value, length);
}

void Writer::bigU32Attribute(uint16_t type, uint32_t value) {
    uint32_t big = htonl(value);
    attribute(type, &big, sizeof big);
}

size_t Writer::beginNested(uint16_t type) {
    size_t at = bytes.size();
    attribute(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
}

// Fills in the length from the attribute's own header to the end so far: two 32-bit attributes
// inside give 4 + 8 + 8 = 20.
void Writer::endNested(size_t at) {
    auto length = static_cast<uint16_t>(bytes.size() - at);
    std::memcpy(bytes.data() + at, &length, sizeof length);
}

// Counts only from `start`, so earlier messages in the buffer keep their own lengths. The buffer
// is moved out, so the writer is spent afterwards. As headers and attributes fill whole steps of 4
// bytes, the next message can follow directly.
Bytes Writer::finish() {
    auto length = static_cast<uint32_t>(bytes.size() - start);
    std::memcpy(bytes.data() + start, &length, sizeof length);
    return std::move(bytes);
}

Bytes bindQueue(uint16_t queue, Binding binding, uint32_t sequence) {
    return configure(queue, NFQNL_CFG_CMD_BIND, sequence, binding);
}

Bytes changeBinding(uint16_t queue, Binding binding, uint32_t sequence) {
    return configure(queue, std::nullopt, sequence, binding);
}

Bytes unbindQueue(uint16_t queue, uint32_t sequence) {
    return configure(queue, NFQNL_CFG_CMD_UNBIND, sequence, std::nullopt);
}

void addVerdict(Bytes& batch, uint16_t queue, const FlowEngine::PacketVerdict& verdict, bool markConnection) {
    using Kind = FlowEngine::PacketVerdict::Kind;
    // The batch moves into the writer and comes back at the end, so its earlier verdicts are not
    // copied. No acknowledgement is asked for.
    auto writer = queueWriter(NFQNL_MSG_VERDICT, NLM_F_REQUEST, queue, 0, std::move(batch));
    bool marking = verdict.kind == Kind::repeat;
    uint32_t code = NF_ACCEPT;
    if (verdict.kind == Kind::drop) code = NF_DROP;
    // A `repeat` for a queue bound with `conntrack` stays an accept, since the connection mark is
    // set below and another round through the rules is not needed.
    if (marking && !markConnection) code = NF_REPEAT;
    nfqnl_msg_verdict_hdr header{htonl(code), htonl(verdict.id)};
    writer.attribute(NFQA_VERDICT_HDR, &header, sizeof header);
    if (marking && markConnection) {
        size_t connection = writer.beginNested(NFQA_CT);
        writer.bigU32Attribute(CTA_MARK, verdict.mark & NetfilterRules::markMask);
        // The mask limits the change to our bits; the connection mark's other bits keep their
        // values.
        writer.bigU32Attribute(CTA_MARK_MASK, NetfilterRules::markMask);
        writer.endNested(connection);
    } else if (marking) {
        // This replaces the packet's mark as a whole, without a mask, so `verdict.mark` must
        // already hold any other bits worth keeping.
        writer.bigU32Attribute(NFQA_MARK, verdict.mark);
    }
    batch = writer.finish();
}

}  // namespace platform::NetfilterMessages
