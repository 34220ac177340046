/*
 * Keeps a time-limited trail of exit countries and derives from it whether the exit rotates. Both
 * operations work on a pruned copy; only `add` stores that copy back, so asking for the rotation
 * changes nothing.
 */
#include "FilterExtension/Records/SiteProbe/CountryTrail.h"

#include <algorithm>
#include <set>

namespace fenwarden {

namespace {

// Entries from the future count as recent, so a clock set back loses nothing.
bool isRecent(const CountryTrail::Seen& entry, platform::Date now) {
    // The comparison is strict: an entry exactly 1800 seconds old has dropped out.
    return now.secondsSince(entry.at) < CountryTrail::window;
}

std::vector<CountryTrail::Seen> recentEntries(const std::vector<CountryTrail::Seen>& seen, platform::Date now) {
    std::vector<CountryTrail::Seen> recent;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(recent),
                 [now](const CountryTrail::Seen& entry) { return isRecent(entry, now); });
    return recent;
}

}  // namespace

void CountryTrail::add(const std::string& country, platform::Date now) {
    if (country.empty()) return;
    auto recent = recentEntries(seen, now);
    // Staying in one country only refreshes its time. A second entry would look like a return and
    // count as rotation.
    if (!recent.empty() && recent.back().country == country)
        recent.back().at = now;
    else
        recent.push_back({country, now});
    seen = std::move(recent);
}

std::optional<std::vector<std::string>> CountryTrail::rotation(platform::Date now) const {
    auto recent = recentEntries(seen, now);
    std::vector<std::string> newestFirst;
    std::set<std::string> met;
    bool repeated = false;
    for (auto entry = recent.rbegin(); entry != recent.rend(); ++entry) {
        if (met.insert(entry->country).second)
            newestFirst.push_back(entry->country);
        else
            repeated = true;
    }
    // DE, FR, DE gives {DE, FR}; DE, FR has no repeat and gives nothing.
    if (!repeated || newestFirst.size() < 2) return std::nullopt;
    return newestFirst;
}

}  // namespace fenwarden
