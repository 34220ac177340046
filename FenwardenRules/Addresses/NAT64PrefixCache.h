#pragma once

// The learned NAT64 prefixes and how often the system is asked for them: at
// most once in 2 seconds, except on every lookup during the 10 seconds after
// a network change, when the gateway's prefix may just have changed.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FenwardenRules/Addresses/NAT64.h"

namespace fenwarden {

class NAT64PrefixCache {
public:
    // Seconds on a monotonic clock.
    using Uptime = std::function<double()>;

    static constexpr double rereadInterval = 2;
    static constexpr double holdAfterNetworkChange = 10;

    explicit NAT64PrefixCache(Uptime uptime);

    // The process-wide cache behind the NAT64 operations, on CLOCK_MONOTONIC.
    static NAT64PrefixCache& shared();

    void readPrefixes(NAT64::Reader reader);
    void networkChanged();
    std::optional<uint32_t> embedded(platform::ByteSpan address);

private:
    using Prefixes = std::shared_ptr<const std::vector<NAT64::Prefix>>;

    Prefixes learnedPrefixesLocked();

    const Uptime uptime;
    std::mutex lock;
    NAT64::Reader reader;
    // Shared so that a lookup takes the list out of the lock without copying it.
    Prefixes cached;
    double lastRead;
    double holdUntil;
};

}  // namespace fenwarden
