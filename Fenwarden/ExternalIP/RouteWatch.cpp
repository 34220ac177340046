/*
 * Keeps a believed reading per site and judges it against the site's rule. Readings enter through
 * record, whose two helpers update the site's State; mismatch looks only at what is confirmed
 * there, so a failure still waiting for confirmation changes no verdict. allFailed builds on
 * mismatch.
 */
#include "Fenwarden/ExternalIP/RouteWatch.h"

#include <algorithm>

#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

void recordCountry(RouteWatch::State& state, const std::string& country, platform::Date now) {
    state.confirmed = RouteWatch::Reading::inCountry(country);
    state.failingSince.reset();
    state.trail.add(country, now);
    state.rotation = state.trail.rotation(now);
}

// The first failure of a run only starts the clock; a later one confirms it. With failures at 0,
// 12 and 31 seconds the third is believed, since 31 >= 30; a country at 20 would clear
// failingSince, and 31 would start a new run.
void recordFailure(RouteWatch::State& state, platform::Date now) {
    if (state.confirmed && state.confirmed->isFailed()) return;
    if (!state.failingSince) {
        state.failingSince = now;
    } else if (now.secondsSince(*state.failingSince) >= RouteWatch::failureConfirmation) {
        state.confirmed = RouteWatch::Reading::failed();
        state.failingSince.reset();
    }
}

}  // namespace

void RouteWatch::record(const platform::UUID& site, const Reading& reading, platform::Date now) {
    State& state = states[site];
    if (reading.country) {
        recordCountry(state, *reading.country, now);
    } else {
        recordFailure(state, now);
    }
}

// Leaves rotation alone as well as confirmed, so mismatch answers as before until new readings
// change them.
void RouteWatch::reset() {
    for (auto& [site, state] : states) {
        state.failingSince.reset();
        state.trail = CountryTrail{};
    }
}

RouteWatch::Mismatch RouteWatch::mismatch(const platform::UUID& site) const {
    const auto state = states.find(site);
    if (state == states.end() || !state->second.confirmed) return {};
    const Reading& confirmed = *state->second.confirmed;
    // Comes before the rule is looked up, so a failure counts for a site without a rule too.
    if (confirmed.isFailed()) return {Mismatch::Kind::failed};
    const auto rule = rules.find(site);
    if (rule == rules.end()) return {};
    // A rotation is judged as a whole, ahead of the latest country: one refused code is enough,
    // and then all its codes are reported.
    if (const auto& rotation = state->second.rotation) {
        if (rotationAllowed(*rotation, rule->second.kind, rule->second.countries)) return {};
        return Mismatch::outside(joinedWith(*rotation, ","), rule->second);
    }
    if (!confirmed.country->empty() && !rule->second.allows(*confirmed.country)) {
        return Mismatch::outside(*confirmed.country, rule->second);
    }
    return {};
}

std::optional<bool> RouteWatch::allFailed(const std::vector<platform::UUID>& sites, bool online) const {
    if (sites.empty()) return std::nullopt;
    if (!online) return false;
    if (sites.size() == 1) return std::nullopt;
    // A site not recorded yet has no mismatch, so it keeps the answer from being true.
    const bool everyFailed = std::all_of(sites.begin(), sites.end(), [this](const platform::UUID& site) {
        return mismatch(site).kind == Mismatch::Kind::failed;
    });
    if (everyFailed) return true;
    return std::nullopt;
}

bool RouteWatch::rotationAllowed(const std::vector<std::string>& codes, CountryRule::Kind kind,
                                 const std::vector<std::string>& countries) {
    const CountryRule rule{kind, countries};
    return std::all_of(codes.begin(), codes.end(), [&rule](const std::string& code) { return rule.allows(code); });
}

}  // namespace fenwarden
