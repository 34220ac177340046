#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ContentFilter/Netfilter/FlowEngine.h"
#include "Platform/Data/Bytes.h"

namespace platform {

// The netfilter queue's netlink messages: packets read from the kernel and
// the configuration and verdicts written to it. Readers take outside input:
// they never read past it and answer nothing for what they cannot read.
namespace NetfilterMessages {

// A netfilter request: the netlink and netfilter headers, then attributes.
class Writer {
public:
    Writer(uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceID, uint32_t sequence);
    // Writes after the messages `before` holds: several go in one send.
    Writer(Bytes before, uint16_t type, uint16_t flags, uint8_t family, uint16_t resourceID, uint32_t sequence);
    void attribute(uint16_t type, const void* value, size_t length);
    void bigU32Attribute(uint16_t type, uint32_t value);
    // A nested attribute holds what is written until `endNested` with the
    // answer of its `beginNested`.
    size_t beginNested(uint16_t type);
    void endNested(size_t at);
    // What was there before, then the whole message.
    Bytes finish();

private:
    Bytes bytes;
    size_t start = 0;  // of the message being written
};

// One queued packet as the kernel describes it.
struct QueuedPacket {
    uint16_t queue = 0;
    uint32_t id = 0;
    uint8_t hook = 0;  // NF_INET_LOCAL_OUT or NF_INET_LOCAL_IN
    uint32_t mark = 0;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    bool gso = false;         // a packet of several segments; checksums not filled in
    uint32_t length = 0;      // of the whole packet
    Bytes payload;            // the packet from its IP header, maybe cut short
};

// The netlink messages of one datagram, each whole and within it.
std::vector<ByteSpan> split(ByteSpan datagram);
// A packet message of the queue subsystem; nothing for any other message.
std::optional<QueuedPacket> readPacket(ByteSpan message);
// The packet's IP, TCP and UDP headers as the flow engine takes them; nothing
// for fragments, unknown versions and headers that do not fit. `cut` is set
// when the bytes after the headers are not all there.
std::optional<FlowEngine::Packet> readHeaders(const QueuedPacket& packet);

struct Binding {
    // Packets pass while no reader is there.
    bool failOpen = true;
    // Packets come with their conntrack entry, and verdicts set its mark
    // (`addVerdict`); the kernel refuses it without conntrack's netlink.
    bool conntrack = false;
};

// Binds `queue`: whole packets up to 65535 bytes, the owner's uid and gid,
// GSO packets as they are, and what `binding` says.
Bytes bindQueue(uint16_t queue, Binding binding, uint32_t sequence);
// Changes the binding's flags only.
Bytes changeBinding(uint16_t queue, Binding binding, uint32_t sequence);
Bytes unbindQueue(uint16_t queue, uint32_t sequence);
// Appends one verdict for one packet to `batch`, which goes to the kernel in
// one send: never a batch verdict, which would also settle the packets held
// below it. A `repeat` sends the packet round its hook again with its new
// mark, for the rules to copy our bits into the connection mark; with
// `markConnection` (a queue bound with `conntrack`) the verdict sets them in
// the connection mark itself and the packet goes on.
void addVerdict(Bytes& batch, uint16_t queue, const FlowEngine::PacketVerdict& verdict, bool markConnection);

}  // namespace NetfilterMessages

}  // namespace platform
