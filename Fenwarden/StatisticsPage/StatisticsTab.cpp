/*
 * Derives what the statistics page shows from the UI model and writes the user's choices back to
 * it. The chosen period and the selected bucket steer most of it: selection() and span() read
 * them, summary() and feedState() build on those, and totals() words the figures of a summary the
 * caller made. Results are worked out afresh from the model at each call, while the object itself
 * keeps the expanded lists and a cache. The methods that reset state expect the model to hold the
 * new choice already.
 */
#include "Fenwarden/StatisticsPage/StatisticsTab.h"

#include "Fenwarden/Core/UIActions.h"
#include "FilterExtension/Records/FilterStatus.h"

namespace fenwarden {

namespace {

// reached() returns a reference, so its empty result has to be an object that outlives the call.
const stats::Reached& emptyReached() {
    static const stats::Reached empty;
    return empty;
}

std::string_view flag(bool on) { return on ? "true" : "false"; }

}  // namespace

// Checks both record lists whatever the period is, so month records alone are enough to count as
// data.
bool StatisticsTab::hasData() const { return !model.traffic.get().empty() || !model.trafficMonths.get().empty(); }

StatisticsTab::DisplayState StatisticsTab::displayState() const {
    if (model.trafficStatistics.get()) return DisplayState::recording;
    return hasData() ? DisplayState::paused : DisplayState::off;
}

// A selection still in the model is ignored for today: that period is always summed whole.
std::optional<platform::Date> StatisticsTab::selection() const {
    if (model.trafficPeriod.get() == TrafficPeriod::today) return std::nullopt;
    return model.trafficSelected.get();
}

TrafficReport::Span StatisticsTab::span() const {
    using Span = TrafficReport::Span;
    const TrafficPeriod period = model.trafficPeriod.get();
    // A selected bucket narrows the span to itself. With 16 December 2026 selected in a week the
    // span is that day; in a year, where buckets are months, it is December 2026.
    if (const auto selected = selection()) {
        if (period == TrafficPeriod::year) return Span::month(stats::Summary::monthKey(*selected));
        return Span::day(stats::Summary::dayKey(*selected));
    }
    return periodSpan(period);
}

// Falls back to programs without changing the stored choice, which applies again once address
// statistics are turned on.
TrafficList StatisticsTab::effectiveList() const {
    return model.addressStatistics.get() ? model.trafficList.get() : TrafficList::programs;
}

stats::Summary StatisticsTab::summary() const {
    return stats::Summary(model.traffic.get(), model.trafficMonths.get(), model.trafficPeriod.get(), selection());
}

std::array<stats::Total, 3> StatisticsTab::totals(const stats::Summary& summary) const {
    const auto selected = selection();
    const int64_t secure = summary.secure;
    const int64_t direct = summary.direct;
    // A zero is believed only if the filter can be reached or the other route has traffic.
    // Unreachable with 0 and 0 gives no figures; unreachable with 0 secure and 500 direct shows
    // both, the zero included.
    const bool known = !model.filterUnreachable.get() || secure != 0 || direct != 0;
    const auto figure = [known](int64_t bytes) { return known ? std::optional(bytes) : std::nullopt; };
    return {{
        {platform::localized("Total"), std::nullopt, figure(stats::saturatingAdd(secure, direct)),
         selected ? selectionTitle(*selected) : spanTitle(model.trafficPeriod.get())},
        {platform::localized("Through the secure connection"), TrafficRoute::secure, figure(secure),
         stats::Summary::share(secure, secure, direct)},
        {platform::localized("Directly"), TrafficRoute::direct, figure(direct),
         stats::Summary::share(direct, secure, direct)},
    }};
}

std::string StatisticsTab::noTrafficText() const {
    return platform::localized(model.filterUnreachable.get() ? "The filter isn't reachable"
                                                             : "No data for the chosen period.");
}

std::string StatisticsTab::selectionTitle(platform::Date date) const {
    const Calendar calendar = Calendar::current();
    std::string_view skeleton = "dMMMM";
    if (model.trafficPeriod.get() == TrafficPeriod::year) {
        const auto year = [&](platform::Date instant) {
            const auto day = calendar.civilDay(instant);
            return day ? std::optional<int>(day->year) : std::nullopt;
        };
        // The year is named only when it isn't the current one: during 2026, December 2026 takes
        // "MMMM" and December 2025 takes "MMMMy".
        skeleton = year(date) == year(platform::now()) ? "MMMM" : "MMMMy";
    }
    return localizedFormat("in %@", calendar.textOfSkeleton(date, skeleton, appLanguage()));
}

std::optional<std::string> StatisticsTab::proxyNote() const {
    // One note shows at a time, and this one wins when both conditions hold.
    if (model.proxyUnchecked.get() == proxyUncheckedAutoConfig) {
        return platform::localized("Traffic through a proxy server set by a file of automatic setup isn't counted.");
    }
    if (model.proxyElsewhere.get()) {
        return platform::localized("Traffic through a proxy server on another device isn't counted.");
    }
    return std::nullopt;
}

const stats::Reached& StatisticsTab::reached() {
    if (!model.addressStatistics.get()) return emptyReached();
    // After a change of period or selection the model may still hold the addresses of the earlier
    // span. Comparing the keys keeps them from showing under the new one.
    if (model.trafficAddressesSpan.get() != span().key()) return emptyReached();
    return cache.reached(model.trafficAddresses.get(), model.trafficAddressesVersion);
}

StatisticsFeed::State StatisticsTab::feedState() const {
    const auto currentSpan = span();
    const bool addresses = model.addressStatistics.get();
    // The selection has no part of its own here; it enters through the span's key, so selecting
    // another day changes the identity too.
    std::string identity(toString(model.trafficPeriod.get()));
    identity.append(1, ' ').append(currentSpan.key()).append(1, ' ');
    identity.append(flag(addresses)).append(1, ' ').append(flag(shown));
    return {std::move(identity), currentSpan, addresses, shown};
}

// Choosing the selected bucket again clears the selection. The comparison is exact, so callers
// pass the bucket's own start, not a moment within it.
void StatisticsTab::toggleSelection(platform::Date start) {
    if (model.trafficSelected.get() == start) {
        model.trafficSelected = std::nullopt;
    } else {
        model.trafficSelected = start;
    }
}

void StatisticsTab::clearStatistics() {
    const auto bridge = model.actions.lock();
    if (!bridge) return;
    // The alert's callback holds the bridge weakly, so an open alert doesn't keep it alive. If the
    // bridge is gone when the user confirms, nothing is cleared.
    bridge->presentAlert(bridge->makeClearTrafficAlert(), [weak = std::weak_ptr<UIActions>(bridge)] {
        if (const auto held = weak.lock()) held->clearTraffic();
    });
}

void StatisticsTab::toggleShowsAll() { showsAll = !showsAll; }

void StatisticsTab::periodChanged() {
    showsAll = false;
    // A start from the old period may match no bucket of the new one: 16 December is no month's
    // start, so a year summary would count no records and show zero totals.
    if (model.trafficSelected.get()) model.trafficSelected = std::nullopt;
}

void StatisticsTab::selectionChanged() { showsAll = false; }

void StatisticsTab::routeChanged() { showsAll = false; }

// Goes further than the other resets, because opened and expanded rows are remembered by keys that
// belong to the list being left.
void StatisticsTab::effectiveListChanged() {
    showsAll = false;
    showsAllOf.clear();
    if (!model.trafficOpened.get().empty()) model.trafficOpened = std::set<std::string>{};
}

}  // namespace fenwarden
