/*
 * Converts filter events to and from JSON and describes them as short texts. Writing and reading
 * share one list of the later optional fields, so both use the same keys for them. Reading is
 * strict: the time, the verdict and the count must be there, and one faulty optional field
 * discards the event. The description methods work only from the fields and change nothing.
 */
#include "FenwardenRules/Events/FilterEvent.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

// Calls visit(key, field) for each optional field after `count`, in order.
template <typename Event, typename Visit>
void forEachLaterField(Event& event, Visit&& visit) {
    // Event is deduced as const when writing and as mutable when reading, so a field added here is
    // handled in both directions. The order of the calls is also the order of the keys in an
    // ordered document.
    visit("excluded", event.excluded);
    visit("bypassed", event.bypassed);
    visit("listMode", event.listMode);
    visit("denied", event.denied);
    visit("closed", event.closed);
    visit("noRoom", event.noRoom);
    visit("own", event.own);
    visit("site", event.site);
    visit("siteState", event.siteState);
    visit("siteCountry", event.siteCountry);
    visit("siteInTurn", event.siteInTurn);
    visit("launchedBy", event.launchedBy);
    visit("viaProxy", event.viaProxy);
    visit("proxyOwner", event.proxyOwner);
}

template <typename Json>
void writeEvent(Json& json, const FilterEvent& event) {
    json = Json::object();
    json["time"] = event.time.secondsSinceReference;
    platform::writeOptional(json, "host", event.host);
    platform::writeOptional(json, "ip", event.ip);
    platform::writeOptional(json, "port", event.port);
    platform::writeOptional(json, "app", event.app);
    json["blocked"] = event.blocked;
    json["count"] = event.count;
    forEachLaterField(event, [&](const char* key, const auto& field) { platform::writeOptional(json, key, field); });
}

}  // namespace

FilterEvent::FilterEvent(platform::Date time, std::optional<std::string> host, std::optional<std::string> ip,
                         std::optional<std::string> port, std::optional<std::string> app, bool blocked, int64_t count,
                         std::optional<bool> excluded, std::optional<std::string> listMode)
    : time(time),
      host(std::move(host)),
      ip(std::move(ip)),
      port(std::move(port)),
      app(std::move(app)),
      blocked(blocked),
      count(count),
      excluded(excluded),
      listMode(std::move(listMode)) {}

// The host name is preferred to the address. The view points into the event's own strings, so it
// must not outlive the event or a change to them.
std::string_view FilterEvent::target() const {
    if (host) return *host;
    if (ip) return *ip;
    return "?";
}

// Joins the reasons in a fixed order, whatever order they were set in. An event with excluded
// true, list mode "x" and proxy "p" owned by "o" gives "excluded,x,proxy:p:o"; one without reasons
// gives an empty text. The fields own, site and siteInTurn do not appear.
std::string FilterEvent::why() const {
    std::vector<std::string> entries;
    auto flag = [&](const std::optional<bool>& field, const char* text) {
        if (field.value_or(false)) entries.emplace_back(text);
    };
    flag(excluded, "excluded");
    flag(bypassed, "bypassed");
    if (listMode) entries.push_back(*listMode);
    flag(denied, "denied");
    flag(closed, "closed");
    flag(noRoom, "noRoom");
    // The country only qualifies the site's state, so without a state it is left out.
    if (siteState) entries.push_back("site:" + *siteState + (siteCountry ? ":" + *siteCountry : ""));
    if (launchedBy) entries.push_back("launchedBy:" + *launchedBy);
    if (viaProxy) entries.push_back("proxy:" + *viaProxy + (proxyOwner ? ":" + *proxyOwner : ""));
    std::string joined;
    for (size_t index = 0; index < entries.size(); ++index) {
        if (index > 0) joined += ',';
        // With excluded and denied set around an empty list mode, the result is
        // "excluded,,denied".
        joined += entries[index];  // an empty list mode still takes its place
    }
    return joined;
}

std::optional<FilterEvent> FilterEvent::fromJSON(const nlohmann::json& json) {
    auto time = platform::readRequired<platform::Date>(json, "time");
    auto blocked = platform::readRequired<bool>(json, "blocked");
    auto count = platform::readRequired<int64_t>(json, "count");
    if (!time || !blocked || !count) return std::nullopt;
    FilterEvent event(*time, std::nullopt, std::nullopt, std::nullopt, std::nullopt, *blocked, *count, std::nullopt,
                      std::nullopt);
    bool intact = platform::readOptional(json, "host", event.host) && platform::readOptional(json, "ip", event.ip) &&
                  platform::readOptional(json, "port", event.port) && platform::readOptional(json, "app", event.app);
    forEachLaterField(event, [&](const char* key, auto& field) {
        // The first fault ends the reading: `intact` stays false, the remaining fields are
        // skipped, and the partly filled event is dropped below.
        intact = intact && platform::readOptional(json, key, field);
    });
    if (!intact) return std::nullopt;
    return event;
}

void to_json(nlohmann::json& json, const FilterEvent& event) { writeEvent(json, event); }
void to_json(nlohmann::ordered_json& json, const FilterEvent& event) { writeEvent(json, event); }

}  // namespace fenwarden
