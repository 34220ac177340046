#pragma once

#include <cstdint>
#include <optional>

#include "Platform/ContentFilter/Netfilter/FlowEngine.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Netlink/NetlinkMessages.h"

namespace platform {

// The conntrack subsystem's netlink messages: entries read from events, dumps
// and lookups, and the requests written. Readers take outside input: they
// never read past it and answer nothing for what they cannot read; unknown
// attributes are skipped.
namespace ConntrackMessages {

// One conntrack entry as the kernel describes it.
struct Entry {
    FlowEngine::Key key;  // its original direction: local is the source
    uint32_t id = 0;
    uint32_t mark = 0;
    std::optional<uint8_t> tcpState;  // TCP_CONNTRACK_*, when told
    // IP bytes each way, when told (events tell them only at the end, and
    // only while accounting is on).
    std::optional<uint64_t> outboundBytes;
    std::optional<uint64_t> inboundBytes;
    bool destroyed = false;  // a destroy event

    bool operator==(const Entry&) const = default;
};

// An entry message (new, update, destroy, or one of a dump or lookup);
// nothing for any other message and for entries without a whole tuple.
std::optional<Entry> readEntry(const netlink::Message& message);

// Requests, ready for `netlink::NetlinkSocket::exchange`, which numbers them.
// A dump of the entries (both families) whose mark has every bit of `bits`.
Bytes dumpMarked(uint32_t bits);
// A lookup of the one entry of `key` in its original direction.
Bytes lookUp(const FlowEngine::Key& key);

}  // namespace ConntrackMessages

}  // namespace platform
