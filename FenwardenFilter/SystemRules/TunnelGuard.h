#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ContentFilter/NEFilterFlow.h"
#include "Platform/ContentFilter/NEFilterResumeVerdict.h"

#include "Platform/Time/Date.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

// The guard of flows into the tunnel. Only what the filter state and the flow
// filter call is declared so far: the tables, whose emptiness tells whether a
// change of the rules must rebuild the system rules, the epoch of the tunnel's
// addresses, the route watch's listeners, the memory of guarded targets and
// the end of a guarded flow. The guard's own issue fills the tables; until
// then they stay empty, the epoch stays 0, nothing is taken over or saved and
// no closing flow changes the guarded set.
//
// Every field below is guarded by `lock`. Readers take it only to copy and
// never while holding a lock of their own.
class TunnelGuard {
public:
    // The process that owns a window or a flow: its id and its start time
    // (microseconds since 1970, as the process table gives it), so a reused
    // id is not taken for the same process.
    struct Owner {
        int32_t pid = 0;
        uint64_t started = 0;

        bool operator==(const Owner&) const = default;
        auto operator<=>(const Owner&) const = default;
    };

    // The local UDP ports of one process instance, as decimal texts; the
    // unbound ones are those whose socket's local address is unspecified.
    struct Sockets {
        std::set<std::string> ports;
        std::set<std::string> unboundPorts;

        bool operator==(const Sockets&) const = default;
    };

    // Called by the route watch: `network` after the network changed,
    // `changed` when the guarded set's rules must change.
    struct Listeners {
        std::function<void()> network;
        std::function<void()> changed;
    };

    // The key a guarded flow is kept under: its local port, or its remote address.
    struct Target {
        enum class Kind { port, address };
        Kind kind = Kind::address;
        std::string value;

        bool operator==(const Target&) const = default;
        // "port 5000", "address 192.0.2.1".
        std::string text() const;
    };

    // A flow the guard is asked to keep from leaking beside the tunnel.
    struct Opening {
        std::shared_ptr<platform::NEFilterFlow> flow;
        Target target;
        std::optional<std::string> localPort;
        std::optional<int32_t> pid;
        // Resumed with this once its rule is in force.
        platform::NEFilterResumeVerdict verdict;
        bool listsClose = false;
    };

    // notGuarded: the flow goes on; guarded: a new rule is needed and the guard
    // resumes the flow once it is in force; refused: no room for the rule.
    enum class Opened { notGuarded, guarded, refused };

    static TunnelGuard& shared();

    // Installs the listeners under `lock` (replacing earlier ones) and starts
    // the route watch once.
    void watchRoutes(Listeners listeners);
    // Takes over the guarded targets of the previous run whose owners still
    // run; answers how many.
    int64_t load();
    // Writes the guarded targets for the next run.
    void save();
    // A flow ended at `now`; true when the guarded set, and so the rules, must change.
    bool flowClosed(const platform::UUID& flow, platform::Date now);

    // Takes a flow into the tunnel under the guard. Until the guard keeps
    // flows, none is guarded.
    Opened flowOpened(const Opening& opening);
    // Forgets a flow at once, without lingering; the caller holds `lock`.
    void removeFlowLocked(const platform::UUID& flow);

    // Whether any of `open`, `lingering` or `inherited` holds an entry.
    bool holdsEntries();
    uint64_t currentEpoch();

    std::mutex lock;
    std::map<std::string, int64_t> open;                    // open flow counts by target
    std::map<std::string, platform::Date> lingering;        // when each target's last flow closed
    std::map<std::string, std::vector<Owner>> inherited;    // owners taken over from the previous process
    uint64_t epoch = 0;  // grows each time the tunnel interfaces' addresses change
    Listeners listeners;
    std::set<std::string> tunnelAddresses;  // addresses of the tunnel interfaces
};

}  // namespace fenwarden
