/*
 * Converts subscriptions to and from JSON and decides which addresses can be subscribed to.
 * fromJSON first needs an id and a url, then hands the keys that may refuse the record to
 * readStrictFields, and reads the forgiving ones last. readLinkArray does this element by element,
 * so one bad record does not cost the others. Dates must be read with the same coding they were
 * written in; to_json uses seconds, which is also the default for reading.
 */
#include "Fenwarden/Settings/ListLink.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/DateJSON.h"
#include "Platform/Data/JSON.h"
#include "Platform/HTTP/URLParts.h"

namespace fenwarden {

namespace {

// A subscription's list mode is one of the two texts, or the record is
// refused; missing, it is the white list's.
bool readLinkListMode(const nlohmann::json& json, Policy::ListMode& listMode) {
    std::optional<std::string> text;
    if (!platform::readOptional(json, "listMode", text)) return false;
    // Missing is not a fault: the mode the caller's link already has stays.
    if (!text) return true;
    auto parsed = parseListMode(*text);
    if (parsed) listMode = *parsed;
    return parsed.has_value();
}

// Keys whose faulty value refuses the whole record.
bool readStrictFields(const nlohmann::json& json, ListLink& link, platform::DateCoding dates) {
    // These three go through optionals because the link's own fields cannot show that a key was
    // missing.
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> removed;
    std::optional<UpdateSchedule> schedule;
    // Stops at the first faulty key, by which time the link may be partly filled. A caller must
    // drop the link when this returns false.
    bool readable = platform::readOptional(json, "enabled", enabled) &&
                    platform::readOptional(json, "entries", link.entries) &&
                    platform::readOptionalDate(json, "updated", link.updated, dates) &&
                    platform::readOptional(json, "error", link.error) &&
                    platform::readOptional(json, "removed", removed) && readLinkListMode(json, link.listMode) &&
                    platform::readOptional(json, "schedule", schedule) &&
                    platform::readOptionalDate(json, "tried", link.tried, dates);
    if (!readable) return false;
    link.enabled = enabled.value_or(true);
    // The set sorts the stored array and drops repeated entries.
    if (removed) link.removed = std::set<std::string>(removed->begin(), removed->end());
    if (schedule) link.schedule = *schedule;
    return true;
}

}  // namespace

std::optional<ListLink> ListLink::fromJSON(const nlohmann::json& json, platform::DateCoding dates) {
    auto id = platform::readRequired<platform::UUID>(json, "id");
    auto url = platform::readRequired<std::string>(json, "url");
    if (!id || !url) return std::nullopt;
    ListLink link;
    link.id = *id;
    link.url = std::move(*url);
    if (!readStrictFields(json, link, dates)) return std::nullopt;
    // Read apart from the strict keys, so that a faulty value costs only this flag and not the
    // subscription.
    link.closed = platform::readTolerant(json, "closed", false);
    // An unreadable count only loses the count: the refresh that changes the
    // list next sets it again. So does an unreadable detail of an error.
    platform::readOptional(json, "added", link.added);
    platform::readOptional(json, "dropped", link.dropped);
    platform::readOptional(json, "errorDetail", link.errorDetail);
    return link;
}

nlohmann::json linkJSON(const ListLink& link, platform::DateCoding dates) {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = link.id;
    json["url"] = link.url;
    json["enabled"] = link.enabled;
    platform::writeOptional(json, "entries", link.entries);
    platform::writeOptionalDate(json, "updated", link.updated, dates);
    platform::writeOptional(json, "error", link.error);
    platform::writeOptional(json, "errorDetail", link.errorDetail);
    json["removed"] = link.removed;
    json["listMode"] = link.listMode;
    // fromJSON takes a missing key as false, so leaving it out loses nothing.
    if (link.closed) json["closed"] = true;
    json["schedule"] = link.schedule;
    platform::writeOptionalDate(json, "tried", link.tried, dates);
    platform::writeOptional(json, "added", link.added);
    platform::writeOptional(json, "dropped", link.dropped);
    return json;
}

// The JSON library calls this by name when a link is assigned to a value, and it has no way to
// pass a date coding. Code that needs another one calls linkJSON itself.
void to_json(nlohmann::json& json, const ListLink& link) { json = linkJSON(link, platform::DateCoding::seconds); }

std::vector<ListLink> readLinkArray(const nlohmann::json& array, platform::DateCoding dates) {
    std::vector<ListLink> links;
    if (!array.is_array()) return links;
    for (const auto& element : array) {
        // Refused elements leave no gap, so a link's place in the result may differ from its place
        // in the array.
        if (auto link = ListLink::fromJSON(element, dates)) links.push_back(std::move(*link));
    }
    return links;
}

bool isSubscribableURL(std::string_view url) {
    auto parts = platform::parseURL(url);
    return parts && parts->scheme == "https" && parts->host;
}

}  // namespace fenwarden
