#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FenwardenRules/Addresses/IPNetwork.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Netlink/NetlinkMessages.h"

namespace fenwarden {

// The split routes' only way into the kernel's routing table: add and delete
// one route, ask for the route to one destination, read the routes that
// traffic without a mark sees. Every route written here is marked as this
// system's own, so its own routes are found again after a restart and
// nobody else's are ever removed.
//
// Results are error numbers: 0, or the errno of the failure (EEXIST for a
// route that exists, ESRCH for none of ours to delete). Calls block their
// caller, keep no state and may run on any thread at once.
class KernelRoutes {
public:
    // Bits of `Entry::flags`.
    static constexpr int32_t gateway = 0x2;
    static constexpr int32_t host = 0x4;
    static constexpr int32_t linkLayer = 0x400;    // never set on Linux
    static constexpr int32_t own = 0x8000;         // our route protocol
    static constexpr int32_t cloned = 0x20000;
    static constexpr int32_t scoped = 0x1000000;   // never set on Linux

    // One route as the kernel reports it; a multipath route is one entry
    // per way.
    struct Entry {
        IPNetwork net;
        uint32_t interface = 0;                 // 0 when the route names none
        std::optional<platform::Bytes> router;  // 4 or 16 bytes; only with `gateway`
        int32_t flags = 0;

        // Marked as ours and neither cloned nor a link-layer entry.
        bool isOwn() const { return (flags & (cloned | own | linkLayer)) == own; }
        bool operator==(const Entry&) const = default;

        // The entries of one route message of `family` (AF_INET or
        // AF_INET6); none for another message, another family, or a
        // destination or gateway of the wrong size.
        static std::vector<Entry> of(const platform::netlink::Message& message, int family);
        static std::vector<Entry> of(const platform::netlink::RouteRecord& route, int family);
    };

    // The answer to a route question.
    struct Reply {
        enum class Kind { route, noRoute, unanswered };
        Kind kind = Kind::unanswered;
        std::optional<Entry> entry;  // with `route` only

        static Reply routeTo(Entry entry) { return {Kind::route, std::move(entry)}; }
        static Reply noRoute() { return {Kind::noRoute, std::nullopt}; }
        static Reply unanswered() { return {Kind::unanswered, std::nullopt}; }
        bool operator==(const Reply&) const = default;
    };

    enum class Change { add, remove };

    virtual ~KernelRoutes() = default;

    // The kernel's routing table of the process's network namespace.
    static KernelRoutes& system();

    // Adds (through `router`, on interface `scope` when not 0) or deletes (only
    // a route of ours) the route to `net` in the main table.
    virtual int send(Change change, const IPNetwork& net, const std::optional<platform::Bytes>& router,
                     uint32_t scope) = 0;
    // The table entry that traffic without a mark to `net`'s address takes.
    virtual Reply lookup(const IPNetwork& net) = 0;
    // The routes of one family (AF_INET or AF_INET6) that traffic without a
    // mark sees: the tables of its policy rules in their order, each route
    // once. None when the table cannot be read.
    virtual std::optional<std::vector<Entry>> dump(int family) = 0;

    // Deletes the route to exactly `net` if it is ours. Without `force` the
    // kernel is asked first (twice when it does not answer: EAGAIN); ESRCH
    // when the route is wider, someone else's or missing.
    int remove(const IPNetwork& net, bool force);
};

}  // namespace fenwarden
