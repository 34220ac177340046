#include "Fenwarden/Settings/ListLink.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

// A subscription's list mode is one of the two texts, or the record is
// refused; missing, it is the white list's.
bool readLinkListMode(const nlohmann::json& json, Policy::ListMode& listMode) {
    std::optional<std::string> text;
    if (!platform::readOptional(json, "listMode", text)) return false;
    if (!text) return true;
    auto parsed = parseListMode(*text);
    if (parsed) listMode = *parsed;
    return parsed.has_value();
}

// Keys whose faulty value refuses the whole record.
bool readStrictFields(const nlohmann::json& json, ListLink& link) {
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> removed;
    std::optional<UpdateSchedule> schedule;
    bool readable = platform::readOptional(json, "enabled", enabled) &&
                    platform::readOptional(json, "entries", link.entries) &&
                    platform::readOptional(json, "updated", link.updated) &&
                    platform::readOptional(json, "error", link.error) &&
                    platform::readOptional(json, "removed", removed) && readLinkListMode(json, link.listMode) &&
                    platform::readOptional(json, "schedule", schedule) &&
                    platform::readOptional(json, "tried", link.tried);
    if (!readable) return false;
    link.enabled = enabled.value_or(true);
    if (removed) link.removed = std::set<std::string>(removed->begin(), removed->end());
    if (schedule) link.schedule = *schedule;
    return true;
}

}  // namespace

std::optional<ListLink> ListLink::fromJSON(const nlohmann::json& json) {
    auto id = platform::readRequired<platform::UUID>(json, "id");
    auto url = platform::readRequired<std::string>(json, "url");
    if (!id || !url) return std::nullopt;
    ListLink link;
    link.id = *id;
    link.url = std::move(*url);
    if (!readStrictFields(json, link)) return std::nullopt;
    link.closed = platform::readTolerant(json, "closed", false);
    // An unreadable count only loses the count: the refresh that changes the
    // list next sets it again.
    platform::readOptional(json, "added", link.added);
    platform::readOptional(json, "dropped", link.dropped);
    return link;
}

void to_json(nlohmann::json& json, const ListLink& link) {
    json = nlohmann::json::object();
    json["id"] = link.id;
    json["url"] = link.url;
    json["enabled"] = link.enabled;
    platform::writeOptional(json, "entries", link.entries);
    platform::writeOptional(json, "updated", link.updated);
    platform::writeOptional(json, "error", link.error);
    json["removed"] = link.removed;
    json["listMode"] = link.listMode;
    if (link.closed) json["closed"] = true;
    json["schedule"] = link.schedule;
    platform::writeOptional(json, "tried", link.tried);
    platform::writeOptional(json, "added", link.added);
    platform::writeOptional(json, "dropped", link.dropped);
}

std::vector<ListLink> readLinkArray(const nlohmann::json& array) {
    std::vector<ListLink> links;
    auto elements = platform::readValue<std::vector<Lossy<ListLink>>>(array);
    if (!elements) return links;
    for (auto& element : *elements) {
        if (element.value) links.push_back(std::move(*element.value));
    }
    return links;
}

}  // namespace fenwarden
