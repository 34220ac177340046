// The bridge's fetches of traffic statistics and open connections, the
// watch that keeps the connections page current, and the clearing of the
// statistics.

#include <algorithm>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeActionSupport.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/StatisticsPage/Summary.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// Asks the filter for traffic days, months, addresses and open connections, decodes each reply and
// stores it in the model through weakly held callbacks. A failed request leaves the model as it
// was. Connections are asked for again by a timer that runs until the connections page is no
// longer shown, and clearing the statistics empties the model before loading it anew.
constexpr int64_t trafficDays = 30;
constexpr double connectionsPeriod = 2.0;
constexpr double connectionsLeeway = 0.5;

using Days = std::optional<std::vector<TrafficReport::Day>>;

// The program's name is looked up now, so the row holds the name and not the identifier the filter
// sent.
ConnectionRecord connectionRecord(const TrafficReport::Connection& connection) {
    return ConnectionRecord{
        .app = AppNames::found(connection.app).name,
        .address = connection.address,
        .route = connectionRoute(connection.route),
        .sent = connection.sent,
        .received = connection.received,
        .opened = connection.opened,
        .flow = connection.id,
        .country = connection.country,
    };
}

int64_t total(const TrafficReport::Connection& connection) {
    // Saturating, because a sum that overflowed could turn negative and sort the busiest
    // connection last.
    return stats::saturatingAdd(connection.sent, connection.received);
}

}  // namespace

void AppBridge::loadTraffic() {
    const auto proxy = filter.proxy([] {});
    if (!proxy) return;
    // Days and months share one apply step; each callback fixes the model field its reply goes to.
    const auto daysArrived =
        weakly([](AppBridge& bridge, const Days& days) { bridge.applyTraffic(days, bridge.model.traffic); });
    const auto monthsArrived =
        weakly([](AppBridge& bridge, const Days& months) { bridge.applyTraffic(months, bridge.model.trafficMonths); });
    proxy->trafficWithDays(trafficDays,
                           [daysArrived](const platform::Bytes& data) { decodeTrafficDaysReply(data, daysArrived); });
    proxy->trafficMonthsWithReply(
        [monthsArrived](const platform::Bytes& data) { decodeTrafficDaysReply(data, monthsArrived); });
}

void AppBridge::applyTraffic(const Days& days, platform::Published<std::vector<TrafficReport::Day>>& field) {
    // Days equal to those already shown aren't stored again, so observers aren't woken for
    // nothing.
    if (!days || *days == field.get()) return;
    // Programs that stopped running keep their names and places.
    for (const auto& day : *days)
        if (day.files) AppNames::learn(*day.files);
    // Stored after the names are learned, so that whoever redraws on this change can already find
    // them.
    field = *days;
}

void AppBridge::loadAddresses(const TrafficReport::Span& span) {
    const std::string key = span.key();
    // Noted even if no proxy is available, so a late reply for an earlier span can't pass for the
    // one now wanted.
    askedAddressSpan = key;
    const auto proxy = filter.proxy([] {});
    if (!proxy) return;
    const auto arrived = weakly([key](AppBridge& bridge, const std::optional<TrafficReport::Addresses>& addresses) {
        bridge.applyAddresses(addresses, key);
    });
    proxy->addressesWithSpan(key, [arrived](const platform::Bytes& data) { decodeAddressesReply(data, arrived); });
}

void AppBridge::applyAddresses(const std::optional<TrafficReport::Addresses>& addresses, const std::string& spanKey) {
    // Replies may come out of step with the user's choice: after asking for span A and then B, the
    // reply for A finds B noted here and is dropped.
    if (!addresses || askedAddressSpan != spanKey) return;
    // The model counts every store of new addresses in their version.
    assignChanged(model.trafficAddresses, *addresses);
    assignChanged(model.trafficAddressesSpan, spanKey);
}

void AppBridge::loadConnections() {
    const auto proxy = filter.proxy([] {});
    if (!proxy) return;
    const auto arrived =
        weakly([](AppBridge& bridge, const std::optional<TrafficReport>& report) { bridge.applyConnections(report); });
    proxy->connectionsWithReply([arrived](const platform::Bytes& data) { decodeConnectionsReply(data, arrived); });
}

void AppBridge::applyConnections(const std::optional<TrafficReport>& report) {
    if (!report) return;
    auto open = report->open;
    // Largest total first: 10 sent and 5 received, 15 in all, goes above 3 and 4. The stable sort
    // leaves connections with equal totals in the filter's order.
    std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return total(a) > total(b); });
    std::vector<ConnectionRecord> rows;
    rows.reserve(open.size());
    for (const auto& connection : open) rows.push_back(connectionRecord(connection));
    assignChanged(model.connections, std::move(rows));
    assignChanged(model.sentSecureToday, report->today.secure);
    assignChanged(model.sentDirectToday, report->today.direct);
}

void AppBridge::watchConnections() {
    // Loaded at once, since the timer first fires only after a full period.
    loadConnections();
    connectionsTimer.emplace(platform::DispatchQueue::main(), weakly([](AppBridge& bridge) { bridge.connectionsDue(); }));
    // The leeway lets a tick due after 2 seconds come up to half a second late.
    connectionsTimer->schedule(connectionsPeriod, connectionsPeriod, connectionsLeeway);
}

void AppBridge::connectionsDue() {
    const bool atPage = settingsWindow && settingsWindow->navigation().shown.get() &&
                        settingsWindow->navigation().page.get() == SettingsPage::connections;
    if (!atPage) {
        // The timer ends itself here when the page or window is left; watchConnections must be
        // called to start it again.
        connectionsTimer.reset();
        return;
    }
    // A window hidden behind others waits without asking.
    if (settingsWindow->isExposed()) loadConnections();
}

void AppBridge::clearTraffic() {
    const auto proxy = filter.proxy([] {});
    if (!proxy) return;
    const auto answered = weakly([](AppBridge& bridge, bool cleared) { bridge.trafficCleared(cleared); });
    proxy->clearTrafficWithReply([answered](bool cleared) { relayBoolReply(cleared, answered); });
}

void AppBridge::trafficCleared(bool cleared) {
    // If the filter didn't clear its records, the model keeps showing them.
    if (!cleared) return;
    assignChanged(model.traffic, std::vector<TrafficReport::Day>{});
    assignChanged(model.trafficMonths, std::vector<TrafficReport::Day>{});
    assignChanged(model.trafficSelected, std::nullopt);
    // Stored even when already empty: the version tells the page to forget
    // what it drew from the old addresses.
    model.trafficAddresses = TrafficReport::Addresses{};
    // Asked only after the model is emptied, so the old figures are gone even if these requests
    // get no answer.
    loadTraffic();
    loadAddresses(periodSpan(model.trafficPeriod.get()));
}

Alert AppBridge::makeClearTrafficAlert() {
    return confirmationAlert(platform::localized("Clear the traffic statistics?"),
                             platform::localized("All records will be deleted with no way to restore them."), "Clear",
                             "Cancel");
}

}  // namespace fenwarden
