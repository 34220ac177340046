#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ContentFilter/NEFilterSettings.h"

namespace platform {

// The one renderer of the system rules into kernel rules: chains of our own
// (`FENWARDEN-…`) in the standard tables of iptables-nft, jumped to from the
// heads of the base chains, refilled atomically by `iptables-nft-restore
// --noflush`. A faulty text changes nothing.
//
// The connection mark's top four bits are ours. A verdict comes back on the
// queue as the packet's mark plus our bits; the first rules of our `mangle`
// chain copy them into the connection mark, clear them from the packet (so
// routing by mark is unchanged) and accept. Later packets of an allowed or
// dropped connection never reach the queue; dropped ones are refused in our
// `filter` chain, original direction only so that the refusal itself passes.
class NetfilterRules {
public:
    enum class Family { inet, inet6 };

    static constexpr uint32_t markMask = 0xF0000000;
    static constexpr uint32_t allowMark = 0x10000000;
    static constexpr uint32_t dropMark = 0x20000000;
    // The flow's bytes go on being queued: the filter peeks at them.
    static constexpr uint32_t inspectMark = 0x40000000;
    // The flow asked for reports: its end is followed.
    static constexpr uint32_t reportMark = 0x80000000;

    struct Options {
        uint16_t outboundQueue = 0;
        uint16_t inboundQueue = 1;
        // Without a reader the queue lets packets pass; off while failing closed.
        bool bypass = true;

        bool operator==(const Options&) const = default;
    };

    // The restore text of one family: every chain of ours refilled, the
    // settings' rules in order (inbound-only rules left out, rules whose
    // address is not of this family or not an address skipped), the default
    // last; `withJumps` also inserts the jumps from the base chains.
    static std::string render(const NEFilterSettings& settings, Family family, const Options& options,
                              bool withJumps);

    // Applies the settings to both families; answers whether the kernel took
    // them. Logs the rules it could not render and the tool's complaint.
    static bool apply(const NEFilterSettings& settings, const Options& options);
    // True when every jump from a base chain into ours is in place.
    static bool installed();
    // Removes the jumps and every chain of ours, in both families.
    static void removeAll();
    // The rules of `settings` that name no address: the renderer leaves them out.
    static std::vector<NEFilterRule> unrenderable(const NEFilterSettings& settings);

    // The DNS proxy's interception, in chains of its own (`FENWARDEN-DNS-…`):
    // UDP to port 53 of addresses not this machine's is marked `routeMark`,
    // which a routing rule sends to the loopback, where TPROXY hands it to
    // `udpPort`; TCP is redirected to `tcpPort`. Packets carrying `exemptMark`
    // (the proxy's own) pass.
    struct DNSInterception {
        uint16_t udpPort = 0;
        uint16_t tcpPort = 0;
        uint32_t exemptMark = 0;
        uint32_t routeMark = 0;
        uint32_t routeTable = 0;
    };
    static std::string renderDNSInterception(const DNSInterception& interception, Family family);
    // Installs the chains, their jumps and the routing rule of both families;
    // answers whether all were taken. Removes what a crash left first.
    static bool applyDNSInterception(const DNSInterception& interception);
    static void removeDNSInterception(const DNSInterception& interception);
};

}  // namespace platform
