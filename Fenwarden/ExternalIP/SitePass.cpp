/*
 * Drives a pass from the site list to the model. checkAll puts one check per site on the worker
 * queue, and each result returns to the main queue, where it joins a shared vector that therefore
 * needs no lock. Once all have arrived, finish may turn failures into closed sites, apply writes
 * the model and the route watch, and end makes room for the next pass. Callbacks that use `this`
 * outside a running call first lock a weak pointer to the state, which fails once the owner is
 * gone.
 */
#include "Fenwarden/ExternalIP/SitePass.h"

#include <algorithm>

#include "Fenwarden/ExternalIP/ClosedHosts.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/JoinCounter.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

std::optional<std::string> shownAddress(const UIModel& model, const platform::UUID& site) {
    const auto& addresses = model.addresses.get();
    auto entry = addresses.find(site);
    if (entry == addresses.end() || !entry->second.info()) return std::nullopt;
    return entry->second.info()->ip;
}

// The pointer leads into `sites` and is valid only while that vector lives unchanged; null means
// the id is not in it.
const Site* siteOf(const std::vector<Site>& sites, const platform::UUID& id) {
    auto found = std::find_if(sites.begin(), sites.end(), [&](const Site& site) { return site.id == id; });
    return found == sites.end() ? nullptr : &*found;
}

bool isFailed(const AddressState& state) { return std::holds_alternative<AddressState::Failed>(state.state); }

}  // namespace

void SitePass::checkAll() {
    if (state->running) {
        state->again = true;
        return;
    }
    state->running = true;
    std::vector<Site> sites = with.model.sites.get();
    auto addresses = with.model.addresses.get();
    // Existing entries stay untouched, so a site keeps its last state on show while it is
    // measured; only new ones start as checking.
    for (const Site& site : sites) addresses.try_emplace(site.id, AddressState::checking());
    with.model.addresses = std::move(addresses);

    // Taken before the first check starts, so that the later question about closed hosts spans the
    // whole pass.
    platform::Date start = platform::now();
    auto exit = std::make_shared<TunnelExit>(with.exitLookup);
    std::optional<WayRules> rules = with.wayRules();
    auto results = std::make_shared<std::vector<Result>>();
    std::weak_ptr<State> alive = state;
    platform::JoinCounter checks;
    for (const Site& site : sites) {
        checks.enter();
        auto collect = [results, checks](Result result) {
            // The result is stored before the counter is left, so the final notice cannot overtake
            // the last result.
            platform::DispatchQueue::main().async([results, checks, result = std::move(result)] {
                results->push_back(result);
                checks.leave();
            });
        };
        // The captures are evaluated here, on the calling thread; the workers get copies and do
        // not read the model.
        platform::DispatchQueue::global().async([probes = with.probes, site, rules,
                                                 echo = with.model.echoService.get(), exit,
                                                 previous = shownAddress(with.model, site.id), collect] {
            checkSite(probes, site, rules, echo, exit, previous, collect);
        });
    }
    checks.notify(platform::DispatchQueue::main(), [this, alive, sites, start, results] {
        if (alive.lock()) finish(sites, start, std::move(*results));
    });
}

void SitePass::finish(const std::vector<Site>& sites, platform::Date start, std::vector<Result> results) {
    // The filter is asked for closed hosts only when at least one check failed.
    if (std::none_of(results.begin(), results.end(), [](const Result& result) { return isFailed(result.second); })) {
        apply(sites, results);
        return end();
    }
    std::weak_ptr<State> alive = state;
    with.closedHosts(start, [this, alive, sites, results = std::move(results)](std::set<std::string> hosts) mutable {
        if (!alive.lock()) return;
        for (auto& [id, result] : results) {
            const Site* site = siteOf(sites, id);
            // Only failures are reinterpreted; a site that was found keeps its address even if its
            // host is among the closed ones.
            if (site && isFailed(result) && closesSite(hosts, site->host)) result = AddressState::closed();
        }
        apply(sites, results);
        end();
    });
}

void SitePass::apply(const std::vector<Site>& sites, const std::vector<Result>& results) {
    platform::Date now = platform::now();
    auto addresses = with.model.addresses.get();
    std::vector<std::string> foundHosts;
    for (auto [id, result] : results) {
        if (const IPInfo* info = result.info()) {
            // The reading enters the watch before the rotation is copied out of it; the other way
            // round, the countries shown could lack this reading.
            with.watch.record(id, RouteWatch::Reading::inCountry(info->country), now);
            IPInfo located = *info;
            located.countries = with.watch.states[id].rotation;
            result = AddressState::found(std::move(located));
            if (const Site* site = siteOf(sites, id)) foundHosts.push_back(site->host);
        } else if (isFailed(result)) {
            with.watch.record(id, RouteWatch::Reading::failed(), now);
        } else {
            // A result that neither found an address nor failed, such as a closed site, drops what
            // the watch held for it.
            with.watch.states.erase(id);
        }
        addresses[id] = std::move(result);
    }
    // One assignment shows all results together, and the icons are requested only after it.
    with.model.addresses = std::move(addresses);
    for (const std::string& host : foundHosts) with.loadIcon(host);
}

void SitePass::end() {
    with.updateProblems();
    state->running = false;
    // Reads and clears the request in one step, so that the follow-up pass does not trigger
    // another by itself.
    if (!std::exchange(state->again, false)) return;
    std::weak_ptr<State> alive = state;
    // Queued instead of called, so the finished pass unwinds first; the owner may vanish in
    // between, hence the second check.
    platform::DispatchQueue::main().async([this, alive] {
        if (alive.lock()) checkAll();
    });
}

}  // namespace fenwarden
