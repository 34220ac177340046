#pragma once

// A kernel routing table for the split routes' tests: routes to look up and
// dump, lookup answers scripted ahead of them, and every write recorded.

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "FilterExtension/SplitRoutes/KernelRoutes.h"

namespace kernelroutestest {

using fenwarden::IPNetwork;
using fenwarden::KernelRoutes;

class FakeKernelRoutes final : public KernelRoutes {
public:
    struct Sent {
        Change change = Change::add;
        IPNetwork net;
        std::optional<platform::Bytes> router;
        uint32_t scope = 0;

        bool operator==(const Sent&) const = default;
    };

    // The table; writes that succeed change it.
    std::vector<Entry> routes;
    // Answers given to lookups before the table is asked.
    std::deque<Reply> replies;
    // Results of writes, in order; a write beyond them succeeds.
    std::deque<int> results;
    // Dumps fail while set.
    bool unreadable = false;

    std::vector<Sent> sent;
    int lookups = 0;

    int send(Change change, const IPNetwork& net, const std::optional<platform::Bytes>& router,
             uint32_t scope) override {
        sent.push_back({change, net, router, scope});
        const int result = results.empty() ? 0 : results.front();
        if (!results.empty()) results.pop_front();
        if (result != 0) return result;
        if (change == Change::add) {
            int32_t flags = own | (router ? gateway : 0) | (net.isHost() ? host : 0);
            routes.push_back({net, scope, router, flags});
            return 0;
        }
        const auto before = routes.size();
        std::erase_if(routes, [&](const Entry& entry) { return entry.net == net && entry.isOwn(); });
        return routes.size() == before ? ESRCH : 0;
    }

    // The longest route that holds the destination.
    Reply lookup(const IPNetwork& net) override {
        ++lookups;
        if (!replies.empty()) {
            auto reply = replies.front();
            replies.pop_front();
            return reply;
        }
        const Entry* best = nullptr;
        for (const auto& entry : routes) {
            if (entry.net.contains(net) && (!best || entry.net.prefix() > best->net.prefix())) best = &entry;
        }
        return best ? Reply::routeTo(*best) : Reply::noRoute();
    }

    std::optional<std::vector<Entry>> dump(int family) override {
        if (unreadable) return std::nullopt;
        std::vector<Entry> found;
        for (const auto& entry : routes) {
            if (entry.net.v6() == (family == AF_INET6)) found.push_back(entry);
        }
        return found;
    }
};

}  // namespace kernelroutestest
