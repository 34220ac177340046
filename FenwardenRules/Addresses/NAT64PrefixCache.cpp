/*
 * Finds the IPv4 address inside an IPv6 address, trying the well-known prefix first and then the
 * list that the installed reader supplies. The lock guards the reader, the list and both times.
 * Matching runs outside the lock on a shared snapshot, so a refresh puts a new list in place
 * without disturbing a lookup that still walks the old one.
 */
#include "FenwardenRules/Addresses/NAT64PrefixCache.h"

#include <limits>

namespace fenwarden {

namespace {

constexpr double distantPast = -std::numeric_limits<double>::infinity();

}  // namespace

NAT64PrefixCache::NAT64PrefixCache(const platform::Clock* clock)
    : clock(clock), lastRead(distantPast), holdUntil(distantPast) {}

NAT64PrefixCache& NAT64PrefixCache::shared() {
    static auto* cache = new NAT64PrefixCache();
    return *cache;
}

double NAT64PrefixCache::uptime() const { return (clock ? *clock : platform::Clock::current()).uptime(); }

void NAT64PrefixCache::readPrefixes(NAT64::Reader newReader) {
    std::lock_guard guard(lock);
    reader = std::move(newReader);
    hasReader = bool(reader);
    lastRead = distantPast;
    holdUntil = distantPast;
}

void NAT64PrefixCache::networkChanged() {
    std::lock_guard guard(lock);
    lastRead = distantPast;
    holdUntil = uptime() + holdAfterNetworkChange;
}

std::optional<uint32_t> NAT64PrefixCache::embedded(platform::ByteSpan address) {
    if (address.size() != 16) return std::nullopt;
    if (auto ipv4 = NAT64::embedded(address, NAT64::wellKnown())) return ipv4;
    if (!hasReader) return std::nullopt;
    Prefixes learned;
    {
        std::lock_guard guard(lock);
        learned = learnedPrefixesLocked();
    }
    if (!learned) return std::nullopt;
    for (const auto& prefix : *learned) {
        if (auto ipv4 = NAT64::embedded(address, prefix)) return ipv4;
    }
    return std::nullopt;
}

NAT64PrefixCache::Prefixes NAT64PrefixCache::learnedPrefixesLocked() {
    if (!reader) return nullptr;
    double now = uptime();
    // After a read at uptime 100, a lookup at 102 still gets the kept list and one at 102.1 reads
    // again. A lastRead of minus infinity makes the difference infinite, which forces a read.
    if (now < holdUntil || now - lastRead > rereadInterval) {
        cached = std::make_shared<const std::vector<NAT64::Prefix>>(reader());
        lastRead = now;
    }
    return cached;
}

}  // namespace fenwarden
