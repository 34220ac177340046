/*
 * Converts the site watch settings to and from JSON, with the same key strings in the reading and
 * the writing function of each type.
 */
#include "FilterExtension/Records/SiteWatchSettings.h"

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

std::optional<SiteWatchSettings::Site> SiteWatchSettings::Site::fromJSON(const nlohmann::json& json) {
    Site site;
    RecordReader reader(json);
    // All four fields are required, which matches to_json writing all of them every time, even
    // empty lists.
    reader.required("host", site.host)
        .required("only", site.only)
        .required("countries", site.countries)
        .required("related", site.related);
    return reader.result(std::move(site));
}

void to_json(nlohmann::json& json, const SiteWatchSettings::Site& site) {
    json = {{"host", site.host}, {"only", site.only}, {"countries", site.countries}, {"related", site.related}};
}

std::optional<SiteWatchSettings> SiteWatchSettings::fromJSON(const nlohmann::json& json) {
    SiteWatchSettings settings;
    RecordReader reader(json);
    reader.required("sites", settings.sites).optional("echo", settings.echo);
    return reader.result(std::move(settings));
}

void to_json(nlohmann::json& json, const SiteWatchSettings& settings) {
    // Sets the object first, since assigning after "echo" was added would drop it.
    json = {{"sites", settings.sites}};
    platform::writeOptional(json, "echo", settings.echo);
}

}  // namespace fenwarden
