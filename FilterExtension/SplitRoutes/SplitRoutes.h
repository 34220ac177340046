#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension/Records/SplitRoutesReport.h"

namespace fenwarden {

class IPNetwork;
struct DNSMessage;

// The routes that take chosen sites past the tunnel. Only what the filter's
// start hook and the full add-on ask is declared here, each with the answer
// of a service that plans no routes; the routes themselves come with their
// own subsystem.
//
// `lock` guards the plan, the re-planning timer and the tables behind the
// answers. Members ending in `Locked` expect the caller to hold it; every
// other member takes it itself and must be called without it.
class SplitRoutes {
public:
    virtual ~SplitRoutes() = default;

    // Until split routes are built, a service with no routes to review.
    static SplitRoutes& shared();

    std::mutex lock;

    // Something that decides which routes apply changed: review them.
    virtual void changed() = 0;
    // The filter started; routes are planned from now on.
    virtual void started() {}
    // The filter stopped: every route and resolver entry made is taken back.
    virtual void stopped() {}
    // A DNS answer that may name addresses of listed sites.
    virtual void answered(const DNSMessage&) {}
    // A server name read from a flow to `address`.
    virtual void named(const std::string& /*host*/, const std::string& /*address*/) {}
    // True when a listed site's flow goes into the tunnel and is to be closed.
    virtual bool refusesIntoTunnel(const std::optional<std::string>& /*host*/, const std::string& /*address*/) {
        return false;
    }
    // True when a route for the address was made a moment ago.
    virtual bool routeJustMade(const std::string& /*address*/) { return false; }
    // A site off the list was let through directly at a listed site's address.
    virtual void wentShared(const std::optional<std::string>& /*host*/, const std::string& /*address*/) {}

    // The 30-second re-planning timer is set.
    virtual bool hasTimerLocked() const { return false; }
    // A planning pass has made a plan.
    virtual bool hasPlanLocked() const { return false; }
    // No plan yet, but one is about to come.
    virtual bool isSettlingLocked() const { return false; }
    // The plan routes list entries (black-list mode with at least one route).
    virtual bool hasListRoutesLocked() const { return false; }
    // The plan still needs the server name of a flow to the address.
    virtual bool wantsNameLocked(const IPNetwork& /*address*/) const { return false; }
    // A lookup of the resolver-discovery name sent to `server` is refused.
    virtual bool refusesDiscoveryLocked(const std::string& /*server*/) const { return false; }
    // The listed site whose looked-up addresses include the address.
    virtual std::optional<std::string> listedSiteLocked(const IPNetwork& /*address*/,
                                                        const std::vector<std::string>& /*names*/) const {
        return std::nullopt;
    }
    virtual SplitRoutesReport reportLocked() const { return {}; }
};

}  // namespace fenwarden
