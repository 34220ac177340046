/*
 * Turns a watched site into JSON and back, and derives its shown title and its blocking decision
 * from the optional fields. Reading is all or nothing: one bad key gives no site at all.
 */
#include "Fenwarden/Core/Site.h"

#include "Fenwarden/Core/Texts.h"
#include "Platform/Data/JSON.h"

namespace fenwarden {

std::string Site::title() const {
    // A name of blanks alone trims to an empty view, so it ends at the host just as an absent name
    // does.
    const std::string_view trimmed = name ? trimSpacesAndTabs(*name) : std::string_view();
    return trimmed.empty() ? host : std::string(trimmed);
}

bool Site::blocksOnMismatch() const {
    return close.value_or(false) && rule && rule->kind != CountryRule::Kind::any && !rule->countries.empty();
}

std::optional<Site> Site::fromJSON(const nlohmann::ordered_json& json) {
    auto id = platform::readRequired<platform::UUID>(json, "id");
    auto host = platform::readRequired<std::string>(json, "host");
    if (!id || !host) return std::nullopt;
    // Giving `id` here keeps its default, a fresh random UUID, from being made.
    Site site{.id = *id, .host = std::move(*host)};
    // The first key that fails ends the chain, and the partly filled site is dropped below.
    const bool intact = platform::readOptional(json, "name", site.name) &&
                        platform::readOptional(json, "rule", site.rule) &&
                        platform::readOptional(json, "close", site.close) &&
                        platform::readOptional(json, "related", site.related);
    if (!intact) return std::nullopt;
    return site;
}

void to_json(nlohmann::ordered_json& json, const Site& site) {
    json = nlohmann::ordered_json::object();
    json["id"] = site.id;
    json["host"] = site.host;
    platform::writeOptional(json, "name", site.name);
    platform::writeOptional(json, "rule", site.rule);
    platform::writeOptional(json, "close", site.close);
    platform::writeOptional(json, "related", site.related);
}

}  // namespace fenwarden
