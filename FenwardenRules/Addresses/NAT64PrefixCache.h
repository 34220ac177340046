#pragma once

// The learned NAT64 prefixes and how often the system is asked for them: at
// most once in 2 seconds, except on every lookup during the 10 seconds after
// a network change, when the gateway's prefix may just have changed.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

class NAT64PrefixCache {
public:
    static constexpr double rereadInterval = 2;
    static constexpr double holdAfterNetworkChange = 10;

    // Times are read as uptime from the given clock, or from the current
    // platform clock when none is given.
    explicit NAT64PrefixCache(const platform::Clock* clock = nullptr);

    // The process-wide cache behind the NAT64 operations.
    static NAT64PrefixCache& shared();

    void readPrefixes(NAT64::Reader reader);
    void networkChanged();
    std::optional<uint32_t> embedded(platform::ByteSpan address);

private:
    using Prefixes = std::shared_ptr<const std::vector<NAT64::Prefix>>;

    Prefixes learnedPrefixesLocked();
    double uptime() const;

    const platform::Clock* const clock;
    std::mutex lock;
    NAT64::Reader reader;
    // Lets lookups skip the lock while no reader is installed, which is the
    // case on every network without NAT64.
    std::atomic<bool> hasReader{false};
    // Shared so that a lookup takes the list out of the lock without copying it.
    Prefixes cached;
    double lastRead;
    double holdUntil;
};

}  // namespace fenwarden
