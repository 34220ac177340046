#pragma once

// One pass of site checks at a time: every watched site measured at once on
// the worker pool, the results gathered on the main queue and applied
// together to the UI model and the route watch, then the problems updated.
// Requests that arrive while a pass runs lead to exactly one more pass.
// Main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/RouteWatch.h"
#include "Fenwarden/ExternalIP/SiteMeasurement.h"
#include "Fenwarden/ExternalIP/WayRules.h"

namespace fenwarden {

class SitePass {
public:
    struct Collaborators {
        UIModel& model;
        RouteWatch& watch;
        // The measurements of the checks.
        SiteProbes probes;
        // The rules of a pass, asked once at its start.
        std::function<std::optional<WayRules>()> wayRules;
        // The secure connection's exit lookup, one per pass.
        TunnelExit::Lookup exitLookup;
        // The hosts of the application's own connections the filter blocked
        // since a time; answered on the main queue.
        std::function<void(platform::Date since, std::function<void(std::set<std::string>)> done)> closedHosts;
        // Fetches a found site's icon into the model when it has none.
        std::function<void(const std::string& host)> loadIcon;
        // Rebuilds the problems from the model and the route watch.
        std::function<void()> updateProblems;
    };

    explicit SitePass(Collaborators collaborators) : with(std::move(collaborators)) {}

    // Starts a pass, or marks that one more is wanted when one runs.
    void checkAll();
    bool running() const { return state->running; }

private:
    using Result = std::pair<platform::UUID, AddressState>;
    struct State {
        bool running = false;
        bool again = false;
    };

    void finish(const std::vector<Site>& sites, platform::Date start, std::vector<Result> results);
    void apply(const std::vector<Site>& sites, const std::vector<Result>& results);
    void end();

    Collaborators with;
    // Shared with the pass's pending work, which does nothing once the
    // owner is gone.
    std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace fenwarden
