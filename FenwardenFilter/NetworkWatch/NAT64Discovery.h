#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// Learns the NAT64 prefixes of each interface, since Linux keeps none: from
// the PREF64 option of router advertisements (RFC 8781), which the kernel
// hands to user space, and from the AAAA answers for "ipv4only.arpa"
// (RFC 7050), asked again after every network change.
//
// Thread-safe; callbacks are called without the discoverer's lock.
class NAT64Discovery final : public Interfaces::NAT64Table {
public:
    struct Pref64 {
        NAT64::Prefix prefix;
        uint32_t lifetime = 0;  // seconds; 0 withdraws the prefix

        bool operator==(const Pref64&) const = default;
    };

    // The AAAA addresses of a name; empty when it has none or the lookup fails.
    using Resolver = std::function<std::vector<IPv6::Address>(const std::string& name)>;
    // The interface through which the kernel reaches an address.
    using RouteOf = std::function<std::optional<std::string>(const IPv6::Address& address)>;

    NAT64Discovery(const platform::Clock& clock, Resolver resolver, RouteOf routeOf);

    // Listens for router advertisements from first use on, and tells the
    // NAT64 prefix cache of every change.
    static NAT64Discovery& shared();

    // The PREF64 options among the options of a router advertisement. Options
    // of a wrong length and unknown prefix length codes are passed over.
    static std::vector<Pref64> readPref64(platform::ByteSpan options);
    // The prefix under which a NAT64 gateway synthesised the address of
    // "ipv4only.arpa" (192.0.0.170 or 192.0.0.171); none when neither is there.
    static std::optional<NAT64::Prefix> synthesisPrefix(const IPv6::Address& address);

    // What is called after the table changed, on the thread that changed it.
    void onChange(std::function<void()> changed);

    // The options of a router advertisement that reached `interface`.
    void advertised(const std::string& interface, platform::ByteSpan options);
    // Asks the resolver again on the worker pool; asks once more after the
    // current question when a change comes while one is out.
    void networkChanged();

    // Opens the kernel's socket of router advertisement options and reads it
    // on a thread of its own for the rest of the process's life; the
    // discoverer must live as long. Failures are kept for `failure()`.
    void listen();

    std::vector<NAT64::Prefix> prefixes(const std::string& interface) const override;
    std::optional<int> failure() const override;

private:
    struct Advertised {
        NAT64::Prefix prefix;
        double expiresAt = 0;  // uptime
    };

    void discover();
    void discovered(std::map<std::string, std::vector<NAT64::Prefix>> found);
    void readAdvertisements();
    void changed();

    const platform::Clock& clock;
    const Resolver resolver;
    const RouteOf routeOf;

    mutable std::mutex lock;
    std::map<std::string, std::vector<Advertised>> advertisedPrefixes;
    std::map<std::string, std::vector<NAT64::Prefix>> resolvedPrefixes;
    std::optional<int> socketError;
    bool resolving = false;
    bool resolveAgain = false;
    std::function<void()> changeCallback;
};

}  // namespace fenwarden
