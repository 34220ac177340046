#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

namespace fenwarden {

// The programs that own tunnel interfaces. Only what the filter state asks is
// declared so far; the scan of the interfaces' owners belongs to the program
// identity issue, so this one finds no owners.
class TunnelOwners {
public:
    struct Owner {
        int32_t pid = 0;
        std::optional<std::string> bundle;
        std::optional<std::string> team;
        std::optional<std::string> identifier;
        std::optional<std::string> path;
        std::optional<std::string> signer;

        bool operator==(const Owner&) const = default;
    };

    virtual ~TunnelOwners() = default;

    static TunnelOwners& shared();

    // Rescans the owners when forced or when the last scan is older than
    // 10 s, at most once a second; `maxAge` bounds how old a scan may be
    // before a full rescan. Holds the scanning lock throughout.
    virtual void refresh(int32_t pid, uint64_t started, bool force, double maxAge);
    // The same refresh, skipped when another one is running; answers whether
    // it ran.
    virtual bool refreshUnlessScanning(int32_t pid, uint64_t started, bool force, double maxAge);
    // A copy of the current owners, taken under `lock`.
    virtual std::vector<Owner> currentOwners() const;
    // Whether the identity is among the current owners.
    virtual bool owns(const std::optional<AppIdentity>& identity) const;

protected:
    mutable std::mutex lock;  // guards `owners`
    std::vector<Owner> owners;
    std::mutex scanningLock;  // held around every refresh
};

}  // namespace fenwarden
