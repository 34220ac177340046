#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/FilterBase/SiteExit.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

class Connection;
struct DNSMessage;

// How the filter core reaches what it does not know itself (split routes, the
// site exit watch, the traffic statistics): one optional add-on object, set once
// per process before the filter starts and never replaced. Held as
// `std::shared_ptr<FilterAddOn>`.
//
// Every hook has a default, so that a core without an add-on, or an add-on that
// leaves a hook out, works: questions answer false or nothing, events are
// ignored, and waiting for a site's exit ends at once (the callback runs on the
// calling thread before `whenExitSettled` returns). The hooks are declared in
// their fixed order.
//
// Hooks are called on many threads at once (the filter's flow callbacks, the
// main queue, control queues, the DNS proxy's queues), never with a lock of the
// core held: an add-on guards its own state.
class FilterAddOn {
public:
    virtual ~FilterAddOn() = default;

    // True: the full configured policy is in force and inherited rules may apply.
    virtual bool extendedRules() const;
    // True while the filter steps aside (the sibling edition protects).
    virtual bool yields() const;
    // True when at least one site's exit is watched.
    virtual bool watchesSites() const;
    // True when flows of listed sites are kept even without watched sites.
    virtual bool keepsSiteFlows() const;
    // The measured exit of the watched site one of `names` belongs to, as seen
    // through the tunnel interface `tunnel`; nothing when none is watched.
    virtual std::optional<SiteExit> siteExit(const std::vector<std::string>& names,
                                             const std::optional<std::string>& tunnel);
    // Runs `callback` once, on any thread, when the site's exit is measured or
    // `within` seconds have passed, whichever comes first.
    virtual void whenExitSettled(const std::string& site, double within, std::function<void()> callback);
    // The network changed; told only while `watchesSites` or `followsNetwork`.
    virtual void networkChanged();
    // True when the add-on wants `networkChanged` even without watched sites.
    virtual bool followsNetwork() const;
    // The mode or the configuration changed.
    virtual void rulesChanged();
    // True when the add-on counts this allowed flow's traffic; its reports then
    // reach `traffic`.
    virtual bool follows(const Connection& connection, const platform::UUID& flow);
    // Byte counts of a followed flow; `closed` when the flow has ended.
    virtual void traffic(const platform::UUID& flow, int64_t sent, int64_t received, bool closed);
    // A held flow of a listed site was finally let go directly.
    virtual void wentDirectly(const platform::UUID& flow, std::optional<Policy::Reason> reason);
    // Once, after the first application of the system rules succeeded.
    virtual void started();
    virtual void stopped();
    // True when the add-on follows DNS answers.
    virtual bool readsAnswers() const;
    virtual void answered(const DNSMessage& message);
    // True when flows into the tunnel opened by address are to be read for their server name.
    virtual bool readsNames() const;
    virtual bool wantsName(const std::string& address);
    // A server name read from a flow to `address`.
    virtual void named(const std::string& host, const std::string& address);
    // True when a lookup of the resolver-discovery name sent to `server` is refused.
    virtual bool refusesDiscovery(const std::string& server);
    // True when a flow of a listed site that goes into the tunnel is to be closed.
    virtual bool refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address);
    // True when a route for `address` was made a moment ago.
    virtual bool routeJustMade(const std::string& address);
    // The listed site whose addresses include `address`.
    virtual std::optional<std::string> listedSite(const std::string& address);
    // A flow was allowed for the reason `shared`; `host` is absent when the
    // name is hidden or is itself an address.
    virtual void wentShared(const std::optional<std::string>& host, const std::string& address);
};

}  // namespace fenwarden
