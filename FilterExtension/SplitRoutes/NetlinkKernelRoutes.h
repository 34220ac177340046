#pragma once

#include <functional>

#include "FilterExtension/SplitRoutes/KernelRoutes.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {

// Kernel routes over rtnetlink. Our routes carry the route protocol
// `platform::netlink::ownRouteProtocol`; a lookup asks for the matching table
// entry (not a resolved host route), so its prefix and protocol are the
// entry's own.
class NetlinkKernelRoutes final : public KernelRoutes {
public:
    // One request and its answering messages, on a socket of its own.
    class Exchange {
    public:
        struct Outcome {
            int error = 0;             // 0, or the errno of the failure
            bool interrupted = false;  // a dump that the kernel marked inconsistent
        };
        virtual ~Exchange() = default;
        // Each read waits at most `readTimeout` seconds; at most `maxReads` reads.
        virtual Outcome exchange(platform::Bytes request, double readTimeout, int maxReads,
                                 const std::function<void(const platform::netlink::Message&)>& each) = 0;

        static Exchange& system();
    };

    // A route question waits this long for each read, and for all reads together
    // `lookupReads` times as long.
    static constexpr double lookupReadTimeout = 0.5;
    static constexpr int lookupReads = 4;
    // A dump is read again while the kernel marks it as changed underway.
    static constexpr int dumpAttempts = 3;

    explicit NetlinkKernelRoutes(Exchange& exchange);

    int send(Change change, const IPNetwork& net, const std::optional<platform::Bytes>& router,
             uint32_t scope) override;
    Reply lookup(const IPNetwork& net) override;
    std::optional<std::vector<Entry>> dump(int family) override;

private:
    struct Tables;
    // One reading of the rules and the routes; none when a dump failed or
    // was interrupted (`interrupted` tells which).
    std::optional<Tables> readTables(int family, bool& interrupted);

    Exchange& link;
};

}  // namespace fenwarden
