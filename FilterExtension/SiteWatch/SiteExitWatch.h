#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/FilterBase/SiteExit.h"
#include "FilterExtension/Records/SiteWatchReport.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "Platform/Locks/OwnedMutex.h"

namespace fenwarden {

// Through which country each watched site is reached. Only what the full
// add-on asks is declared here, each with the answer of a watch that watches
// no site; the measurements come with the watch's own subsystem.
//
// `lock` (not recursive) guards `settings` and every table of the watch.
// Every member takes it itself and must be called without it.
class SiteExitWatch {
public:
    virtual ~SiteExitWatch() = default;

    // Until the site exit watch is built, a watch of no sites.
    static SiteExitWatch& shared();

    platform::OwnedMutex lock;
    // The normalised settings in force; read and written under `lock`.
    SiteWatchSettings settings;

    // The exit of the watched site one of `names` belongs to.
    virtual std::optional<SiteExit> siteExit(const std::vector<std::string>& /*names*/,
                                             const std::optional<std::string>& /*tunnel*/) {
        return std::nullopt;
    }
    // Runs `callback` once, when the site's exit is settled or `within`
    // seconds have passed.
    virtual void whenExitSettled(const std::string& /*site*/, double /*within*/, std::function<void()> callback) {
        callback();
    }
    // The networks changed: measure again once they settle. Takes the time
    // and `lock` itself.
    virtual void networkChanged() {}
    // The state for the status reply; none while no site is watched.
    virtual std::optional<SiteWatchReport> report() { return std::nullopt; }
    // New settings from the application.
    virtual void apply(const SiteWatchSettings& /*settings*/) {}
};

}  // namespace fenwarden
