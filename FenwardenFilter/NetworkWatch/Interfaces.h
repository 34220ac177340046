#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Netlink/LinkKind.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// Whether an interface name is a real network (wired, Wi-Fi, cellular);
// every other name counts as a tunnel.
class RealNetworkCheck {
public:
    virtual ~RealNetworkCheck() = default;
    virtual bool isRealNetwork(const std::string& name) = 0;
};

// The network interfaces of the machine: which names are real networks
// (wired, Wi-Fi, cellular) as opposed to tunnels and loopback, a snapshot of
// their addresses, and the NAT64 prefixes learned on them.
//
// Thread-safe. `lock()` guards the classified names; `isRealNetworkLocked`
// expects it held, for callers that ask several questions as one.
class Interfaces final : public RealNetworkCheck {
public:
    // One element of the interface address list. Link entries (AF_PACKET)
    // carry the length of the hardware address instead of bytes.
    struct Entry {
        std::string name;
        uint32_t flags = 0;  // IFF_*
        int family = 0;      // AF_INET, AF_INET6, AF_PACKET or another family
        std::optional<platform::Bytes> bytes;  // 4 or 16 bytes for AF_INET and AF_INET6
        std::optional<int> linkLength;         // AF_PACKET only

        bool operator==(const Entry&) const = default;
    };

    // Where the interfaces are read. The system's: an rtnetlink link dump and
    // getifaddrs, both of the process's network namespace.
    class Kernel {
    public:
        virtual ~Kernel() = default;
        virtual std::optional<std::vector<platform::netlink::LinkRecord>> links() = 0;
        virtual std::vector<Entry> entries() = 0;

        static Kernel& system();
    };

    // The learned NAT64 prefixes by interface.
    class NAT64Table {
    public:
        virtual ~NAT64Table() = default;
        virtual std::vector<NAT64::Prefix> prefixes(const std::string& interface) const = 0;
        // The errno of the discoverer's failed socket, if it failed.
        virtual std::optional<int> failure() const = 0;
    };

    // A name is classified again when the last reading is older than this,
    // or at once when the name was not in it.
    static constexpr double refreshInterval = 5;

    Interfaces(Kernel& kernel, const platform::netlink::LinkTypeHints& hints, const NAT64Table& nat64,
               const platform::Clock& clock, platform::Logger log);

    static Interfaces& shared();

    // A fresh reading of the address list, in the system's order; empty when
    // it cannot be read.
    static std::vector<Entry> snapshot();

    std::mutex& lock() { return guard; }
    bool isRealNetwork(const std::string& name) override;
    bool isRealNetworkLocked(const std::string& name);
    // The kind of a link by name; none for a name the last reading lacks.
    std::optional<platform::netlink::LinkKind> kind(const std::string& name);

    // The NAT64 prefixes of every interface but loopback, by interface name
    // in text order, without duplicates. Logs when they differ from the last
    // reading. Callers serialise it (the NAT64 prefix cache holds its lock).
    std::vector<NAT64::Prefix> nat64Prefixes();

private:
    void refreshLocked();
    bool isStaleLocked(const std::string& name) const;

    Kernel& kernel;
    const platform::netlink::LinkTypeHints& hints;
    const NAT64Table& nat64;
    const platform::Clock& clock;
    const platform::Logger log;

    std::mutex guard;
    std::set<std::string> realNames;
    std::map<std::string, platform::netlink::LinkKind> linkKinds;
    std::optional<double> refreshedAt;  // uptime

    std::vector<NAT64::Prefix> loggedPrefixes;
    bool prefixErrorLogged = false;
};

}  // namespace fenwarden
